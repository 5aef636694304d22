#pragma once

#include <filesystem>
#include <optional>

// The permission bits of the file (e.g. 0640); nullopt where the system keeps none (Windows: access lists)
// or the file cannot be looked at.
std::optional<unsigned> PermissionBits(const std::filesystem::path& Path);
