#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Disk space held by a file of its own (created mode 0640 less the umask; a symbolic link or anything but a
// regular file at the path is refused), given back the moment something that must reach the disk finds no
// room. The file stays with its space when the object goes, for the next run.
class TSpaceReserve {
public:
    TSpaceReserve(std::string path, std::uint64_t bytes);
    ~TSpaceReserve();
    TSpaceReserve(const TSpaceReserve&) = delete;
    TSpaceReserve& operator=(const TSpaceReserve&) = delete;

    const std::string& Path() const { return path_; }
    std::uint64_t Bytes() const { return bytes_; }
    bool Held() const { return held_; }
    // Makes the file hold Bytes of the disk; false, holding nothing, with the system's error number in
    // Error() when it cannot.
    bool Hold();
    // Gives the space back to the disk at once; the file stays, empty.
    void Release();
    int Error() const { return error_; }
    // The bytes the reserve's disk has free for this process; nullopt when that cannot be known.
    std::optional<std::uint64_t> FreeSpace() const;

private:
    std::string path_;
    std::uint64_t bytes_;
    int handle_ = -1;
    bool held_ = false;
    int error_ = 0;
};
