#pragma once

#include <filesystem>
#include <string>

// Makes a new folder named PREFIX-XXXXXX (six random characters) in Base that only its owner may enter, in
// one step, so nobody else ever sees it open; throws std::runtime_error with the system's reason when it
// cannot.
std::filesystem::path MakePrivateFolder(const std::filesystem::path& Base, const std::string& Prefix);
