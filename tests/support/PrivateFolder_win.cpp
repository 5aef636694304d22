/*
 * Draws random names until CreateDirectoryW makes a folder that did not exist before, and gives up
 * after 100 taken names or at the first other error.
 */
#include "PrivateFolder.h"

#include <random>
#include <stdexcept>
#include <windows.h>

// A folder made in the user's own temporary folder inherits its access list, which lets in the user alone.
std::filesystem::path MakePrivateFolder(const std::filesystem::path& Base, const std::string& Prefix) {
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    // sizeof Letters is 63 with its closing zero, so the highest index is 61, the character '9'.
    std::uniform_int_distribution<int> pick(0, sizeof Letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = Prefix + "-";
        for (int i = 0; i < 6; ++i) {
            name += Letters[pick(random)];
        }
        const std::filesystem::path path = Base / name;
        if (CreateDirectoryW(path.c_str(), nullptr)) {
            return path;
        }
        // Another draw helps only against a taken name; a missing Base, say, would fail every
        // time.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::runtime_error("CreateDirectoryW failed for " + path.string() + ": error " +
                                     std::to_string(GetLastError()));
        }
    }
    throw std::runtime_error("no free name for a folder in " + Base.string());
}
