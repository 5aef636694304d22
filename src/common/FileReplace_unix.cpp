#include "common/FileAccess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Owns one descriptor, or none while it holds -1. Moving leaves -1 behind, so the same descriptor
// is not closed twice.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int fd = -1) : fd_(fd) {}
    ~TFileDescriptor() { Close(); }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    TFileDescriptor(TFileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TFileDescriptor& operator=(TFileDescriptor&&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // The result of close itself, because a delayed write error can surface only there.
    bool Close() {
        const int fd = fd_;
        // Forgotten before the call, so the destructor cannot close a number the system may have
        // given out again. With nothing held, Close reports success.
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_;
};

// Appends to out; after a failure the part read so far stays there.
bool ReadAll(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Takes its own offset because ReadAll leaves the file position at the end. pwrite may store less
// than asked, so the loop goes on with the rest.
bool WriteAll(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return true;
}

// "a.ini" gives ".", and "/a.ini" gives "/" rather than an empty name.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The same folder keeps the later rename within one file system, as rename requires. O_EXCL
// refuses a name already in use, which leads to another try; a different error ends the search
// with an invalid descriptor.
TFileDescriptor CreateTemporaryBeside(const std::string& target, std::string& tempName) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = target + ".tmp" + std::to_string(random());
        // Settings files may hold secrets: the owner's group may read them, others never.
        TFileDescriptor fd(open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0640));
        if (fd.Valid() || errno != EEXIST) {
            return fd;
        }
    }
    return TFileDescriptor();
}

} // namespace

TResult<std::string, TFileRead> ReadRegularFile(const std::string& fileName) {
    const auto fail = [](std::string why) { return Failure(std::move(why), TFileRead::Unreadable); };
    const auto missing = [] { return Failure(std::string("文件不存在"), TFileRead::Missing); };
    TFileDescriptor fd(open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) {
        const int error = errno;
        struct stat link {};
        if (error == ENOENT && lstat(fileName.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return fail("是符号链接，但它指向的文件不存在");
        }
        return error == ENOENT ? missing() : fail(std::strerror(error));
    }
    struct stat info {};
    if (fstat(fd.Get(), &info) != 0) {
        return fail(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(S_ISDIR(info.st_mode)    ? "是文件夹，不是普通文件"
                    : S_ISFIFO(info.st_mode) ? "是命名管道(FIFO)，不是普通文件"
                                             : "不是普通文件");
    }
    std::string content;
    if (!ReadAll(fd.Get(), content)) {
        return fail(std::strerror(errno));
    }
    return content;
}

bool ReplaceFileContent(const std::string& fileName,
                        const std::function<std::string(std::string_view)>& change) {
    if (fileName.empty()) {
        return false;
    }
    // Writing through a symbolic link keeps the link and updates the file it names.
    std::string target = fileName;
    struct stat linkInfo {};
    if (lstat(fileName.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        char* resolved = realpath(fileName.c_str(), nullptr);
        if (resolved == nullptr) {
            return false;
        }
        target = resolved;
        free(resolved);
    }

    // Opening the file itself for writing is the test of a read-only file; the folder may well be writable.
    TFileDescriptor existing(open(target.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    std::string old;
    if (existing.Valid()) {
        if (fstat(existing.Get(), &info) != 0 || !S_ISREG(info.st_mode) || !ReadAll(existing.Get(), old)) {
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }

    // For a missing file change receives an empty string.
    const std::string content = change(old);
    // Unchanged content leaves the file untouched, while a missing file is created even if its
    // content is empty.
    if (existing.Valid() && content == old) {
        return true;
    }

    std::string tempName;
    TFileDescriptor temp = CreateTemporaryBeside(target, tempName);
    if (!temp.Valid()) {
        if (!existing.Valid()) {
            return false;
        }
        // The folder refuses new files but the file is writable: rewrite it in place, with its space
        // reserved first so that a full disk fails before any byte changes.
        const auto size = static_cast<off_t>(content.size());
        // Space is reserved only for growth. ftruncate follows the write to cut off the tail of a
        // longer old content.
        if ((size > info.st_size && posix_fallocate(existing.Get(), 0, size) != 0) ||
            !WriteAll(existing.Get(), content, 0) || ftruncate(existing.Get(), size) != 0 ||
            fsync(existing.Get()) != 0 || !existing.Close()) {
            return false;
        }
        return true;
    }

    bool stored = true;
    if (existing.Valid()) {
        // Owner before mode: changing the owner clears set-id bits. Only root can give a file away.
        if (info.st_uid != geteuid() || info.st_gid != getegid()) {
            [[maybe_unused]] const int ignored = fchown(temp.Get(), info.st_uid, info.st_gid);
        }
        // Keeps the old mode except for the rights of others: 0644 becomes 0640.
        stored = fchmod(temp.Get(), info.st_mode & 07770) == 0;
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    stored = stored && WriteAll(temp.Get(), content, 0) && fsync(temp.Get()) == 0;
    // Close stands first so that it runs even after an earlier step has failed.
    stored = temp.Close() && stored;
    stored = stored && rename(tempName.c_str(), target.c_str()) == 0;
    if (!stored) {
        unlink(tempName.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. A failure here does not change the
    // result, as the new content is already in place.
    TFileDescriptor folder(open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid()) {
        fsync(folder.Get());
    }
    return true;
}
