/*
 * Reads the mode with stat and keeps only the nine permission bits.
 */
#include "FileMode.h"

#include <sys/stat.h>

std::optional<unsigned> PermissionBits(const std::filesystem::path& Path) {
    struct stat status {};
    if (stat(Path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status.st_mode & 0777;
}
