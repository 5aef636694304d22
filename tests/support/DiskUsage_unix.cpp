/*
 * Asks stat for the file's block count and turns it into bytes: 8 blocks give 4096.
 */
#include "DiskUsage.h"

#include <sys/stat.h>

std::optional<std::uint64_t> AllocatedBytes(const std::filesystem::path& Path) {
    struct stat status {};
    if (stat(Path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_blocks) * 512; // st_blocks counts 512-byte units
}
