/*
 * mkdtemp picks the name and creates the folder with mode 0700 in one call, writing the chosen
 * characters over the X's in pattern.
 */
#include "PrivateFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

std::filesystem::path MakePrivateFolder(const std::filesystem::path& Base, const std::string& Prefix) {
    std::string pattern = (Base / (Prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
    }
    return pattern;
}
