/*
 * Implements the platform facilities with Linux and POSIX calls: paths and file identity, the disk
 * reserve, descriptor limits, socket waits and exclusive locks. Most functions stand alone and
 * turn errno into a Failure text or a neutral value such as 0. Two classes keep a descriptor
 * between calls: TSpaceReserve holds its file open through Hold and Release until destruction, and
 * TExclusiveLock holds its lock for as long as its descriptor is open.
 */
#include "common/Platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

std::string ExecutableFolder() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return "./";
        }
        // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
        // may hold only a part: it is doubled and read again.
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<size_t>(n));
            // Keeps the slash: "/opt/app/server" gives "/opt/app/".
            return path.substr(0, path.rfind('/') + 1);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Gives the absolute path with links resolved and a slash at the end, so that a file name can be
// appended directly.
TResult<std::string> ExistingFolder(const std::string& path) {
    char resolved[PATH_MAX];
    struct stat status {};
    if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &status) != 0) {
        return Failure(path + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        return Failure(path + ": " + std::strerror(ENOTDIR));
    }
    std::string folder = resolved;
    // Only the root already ends in a slash after realpath.
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

TOutcome CheckFolderWritable(const std::string& Folder) {
    // Writing needs write and search permission on the folder; access() answers for the real user, which is
    // the one the server runs as.
    if (access(Folder.c_str(), W_OK | X_OK) != 0) {
        return Failure(std::strerror(errno));
    }
    return {};
}

std::chrono::milliseconds SinceBoot() {
    timespec now{};
    // This clock goes on while the system is suspended and does not follow changes of the wall
    // clock.
    clock_gettime(CLOCK_BOOTTIME, &now);
    // The nanoseconds are cut to whole milliseconds: 5 s and 250,900,000 ns give 5250 ms.
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

// Device and inode together identify a file whatever path leads to it. stat follows symbolic
// links, so a link gives the identity of its target.
TResult<TFileIdentity> FileIdentity(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return Failure(std::strerror(errno));
    }
    return TFileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

TPathEntry PathEntry(const std::string& path) {
    struct stat status {};
    TPathEntry entry;
    // lstat describes a link itself, not its target. On failure the entry goes back as
    // default-constructed.
    if (lstat(path.c_str(), &status) != 0) {
        return entry;
    }
    entry.Kind = S_ISREG(status.st_mode)   ? TPathEntry::TKind::Regular
                 : S_ISLNK(status.st_mode) ? TPathEntry::TKind::SymbolicLink
                                           : TPathEntry::TKind::Other;
    entry.Identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return entry;
}

// The kernel checks for the target and renames in one step, so a file that appears in between is
// not overwritten.
TOutcomeOf<TRenameRefusal> RenameWithoutReplacing(const std::string& from, const std::string& to) {
    // Reads errno when called, so it must come straight after the failed call.
    const auto refused = [] {
        return Failure(std::string(std::strerror(errno)),
                       errno == EEXIST ? TRenameRefusal::TargetExists : TRenameRefusal::Failed);
    };
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    // Only these two errors mean that the flag is not supported; any other one is a real refusal.
    if (errno != EINVAL && errno != ENOSYS) {
        return refused();
    }
    // A file system without the flag: a second name, then the first one goes; an existing `to` stays.
    if (link(from.c_str(), to.c_str()) != 0 || unlink(from.c_str()) != 0) {
        return refused();
    }
    return {};
}

TSpaceReserve::TSpaceReserve(std::string path, std::uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {}

TSpaceReserve::~TSpaceReserve() {
    if (handle_ >= 0) {
        close(handle_);
    }
}

// The first call opens the file and later ones reuse the descriptor, so Hold after Release only
// has to allocate again.
bool TSpaceReserve::Hold() {
    error_ = 0;
    if (handle_ < 0) {
        handle_ =
            open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0640);
        struct stat status {};
        // Checked on the open descriptor, so what is tested is exactly what will be filled.
        if (handle_ >= 0 && (fstat(handle_, &status) != 0 || !S_ISREG(status.st_mode))) {
            close(handle_);
            handle_ = -1;
            // Set after close, which may itself change errno.
            errno = EINVAL;
        }
        if (handle_ < 0) {
            error_ = errno;
            return false;
        }
    }
    // Allocates real blocks, unlike a mere change of length, and returns the error number instead
    // of setting errno.
    const int result = posix_fallocate(handle_, 0, static_cast<off_t>(bytes_));
    if (result != 0) {
        // What the failed call did take is given back: a part of the reserve only fills the disk.
        error_ = result;
        Release();
        return false;
    }
    held_ = true;
    return true;
}

void TSpaceReserve::Release() {
    // Truncating gives the blocks back to the disk while the empty file and its descriptor stay
    // for the next Hold.
    if (handle_ >= 0) {
        while (ftruncate(handle_, 0) != 0 && errno == EINTR) {
        }
    }
    held_ = false;
}

std::optional<std::uint64_t> TSpaceReserve::FreeSpace() const {
    struct statvfs disk {};
    const std::string folder =
        path_.rfind('/') == std::string::npos ? "." : path_.substr(0, path_.rfind('/') + 1);
    // Before the first Hold there may be no file yet, so its folder is asked instead; it lies on
    // the same path.
    if ((handle_ >= 0 ? fstatvfs(handle_, &disk) : statvfs(folder.c_str(), &disk)) != 0) {
        return std::nullopt;
    }
    // f_bavail counts what unprivileged users may take, in units of f_frsize: 1,000 blocks of
    // 4,096 bytes are 4,096,000 bytes.
    return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

void InitializeCom() {}

void UninitializeCom() {}

std::size_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // Read back from the system, so a refused raise reports the old soft limit.
    return OpenFileLimit();
}

std::size_t OpenFileLimit() {
    rlimit limit{};
    // An unlimited setting also gives 0, so callers cannot tell it from a failed query.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t OpenFileCount() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = readdir(folder)) {
        // Skips "." and ".."; every other entry is one open descriptor.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(folder);
    return count > 0 ? count - 1 : 0; // the listing's own descriptor
}

void NameCurrentThread(const char* name) {
    // Linux takes at most 15 characters and refuses a longer name, leaving the old one; the result
    // is ignored.
    pthread_setname_np(pthread_self(), name);
}

// Never waits. POLLRDHUP shows the peer's end even while unread bytes are queued, and also when
// the peer has shut down only its sending side.
bool PeerHasClosed(int handle) {
    pollfd state{handle, POLLRDHUP, 0};
    int ready = 0;
    do {
        ready = poll(&state, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

TResult<TSocketWait> WaitForSocket(int handle, bool forWriting, std::chrono::milliseconds timeout) {
    // Fixed once, so that interruptions by signals do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounded up, so the wait is never shorter than asked.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Waiting to write also ends when input arrives, so Ready does not promise that a write
        // will go through.
        pollfd wanted{handle, static_cast<short>(POLLIN | (forWriting ? POLLOUT : 0)), 0};
        // A negative timeout would make poll wait for ever, so a passed deadline becomes 0.
        const int ready =
            poll(&wanted, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        // Errors and hang-ups count as ready too; the caller's next read or write reports them.
        if (ready > 0) {
            return TSocketWait::Ready;
        }
        if (ready == 0) {
            return TSocketWait::TimedOut;
        }
        if (errno != EINTR) {
            return Failure(std::strerror(errno));
        }
    }
}

// handle_ is set only once the lock is held; every other way out leaves the reason in error_.
TExclusiveLock::TExclusiveLock(const std::string& path, TOn on) {
    // A file is never opened through a symbolic link, and never a FIFO or a device: the lock is on a file of
    // our own.
    const int handle =
        on == TOn::Folder
            ? open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
            : open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0640);
    if (handle < 0) {
        error_ = errno;
        return;
    }
    struct stat status {};
    if (on == TOn::File && (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode))) {
        error_ = EINVAL;
        close(handle);
        return;
    }
    // The lock belongs to this opening of the file, so a second TExclusiveLock on the same path is
    // refused even within one process. The system drops it when the descriptor closes, also when
    // the process dies.
    if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        error_ = errno;
        heldByOther_ = error_ == EWOULDBLOCK;
        close(handle);
        return;
    }
    handle_ = handle;
}

TExclusiveLock::~TExclusiveLock() {
    if (handle_ >= 0) {
        close(handle_);
    }
}

TOutcome CheckDeviceOpens(const std::string& path) {
    // O_NOCTTY: a terminal opened here never becomes the server's controlling terminal.
    const int handle = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) {
        return Failure(std::strerror(errno));
    }
    struct stat status {};
    const bool device = fstat(handle, &status) == 0 && S_ISCHR(status.st_mode);
    close(handle);
    return device ? TOutcome() : Failure("不是设备文件");
}

TOutcome CheckAppendable(const std::string& path) {
    // A missing file is created and stays behind, empty.
    const int handle =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0640);
    if (handle < 0) {
        return Failure(std::strerror(errno));
    }
    close(handle);
    return {};
}

std::string ErrorCodeText(const std::error_code& code) {
    return code.message();
}
