/*
 * Makes the unreadable thing with a FIFO alone; no descriptor stays open, so held_ keeps its -1.
 */
#include "UnreadableFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

TUnreadableFile::TUnreadableFile(const std::filesystem::path& Path) {
    std::error_code ignored;
    // mkfifo refuses a name that exists, so a failed removal surfaces there.
    std::filesystem::remove(Path, ignored);
    if (mkfifo(Path.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed for " + Path.string() + ": " + std::strerror(errno));
    }
}

// The FIFO stays for the folder's owner to remove.
TUnreadableFile::~TUnreadableFile() = default;
