#include "FileMode.h"

std::optional<unsigned> PermissionBits(const std::filesystem::path&) {
    return std::nullopt; // Windows guards a file by its access list, which inherits its folder's
}
