#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// The bytes of the disk the file takes up (its allocation, not its length: a sparse file takes none);
// nullopt when it cannot be looked at.
std::optional<std::uint64_t> AllocatedBytes(const std::filesystem::path& Path);
