#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

// A new folder PREFIX-XXXXXX in Base that only its owner may enter (mkdtemp makes it 0700 at once). The
// Windows tests find win/OwnFolder.h first.
inline std::filesystem::path MakeOwnFolder(const std::filesystem::path& Base, const std::string& Prefix) {
    std::string pattern = (Base / (Prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
    }
    return pattern;
}
