#pragma once

#include <cstdint>
#include <filesystem>

// Something at Path that stands there but cannot be read, while the object lives: on POSIX a FIFO (reading
// it would wait for a writer that never comes), on Windows a file this process holds open without sharing,
// as an editor or a virus scanner may hold Option.ini. Whatever was at Path is replaced; throws
// std::runtime_error with the system's reason when it cannot be made.
class TUnreadableFile {
public:
    explicit TUnreadableFile(const std::filesystem::path& Path);
    ~TUnreadableFile();
    TUnreadableFile(const TUnreadableFile&) = delete;
    TUnreadableFile& operator=(const TUnreadableFile&) = delete;

private:
    // The handle that holds the file on Windows; -1 where nothing is held.
    [[maybe_unused]] std::intptr_t held_ = -1;
};
