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
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vector>

std::string ExecutableFolder() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return "./";
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<size_t>(n));
            return path.substr(0, path.rfind('/') + 1);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string ExistingFolder(const std::string& Path) {
    char resolved[PATH_MAX];
    struct stat status {};
    if (realpath(Path.c_str(), resolved) == nullptr || stat(resolved, &status) != 0) {
        throw std::runtime_error(Path + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        throw std::runtime_error(Path + ": " + std::strerror(ENOTDIR));
    }
    std::string folder = resolved;
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

std::string FolderWriteProblem(const std::string& Folder) {
    // Writing needs write and search permission on the folder; access() answers for the real user, which is
    // the one the server runs as.
    if (access(Folder.c_str(), W_OK | X_OK) != 0) {
        return std::strerror(errno);
    }
    return {};
}

void NotifyServiceManager(const char* State) {
    // Errors are of no use to anyone here: without a listening manager there is nobody to tell.
    sd_notify(0, State);
}

bool StandardErrorIsJournal() {
    const char* const stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) {
        return false;
    }
    struct stat status {};
    return fstat(STDERR_FILENO, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

std::chrono::milliseconds SinceBoot() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

std::optional<TFileIdentity> FileIdentity(const std::string& Path) {
    struct stat status {};
    if (stat(Path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return TFileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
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
    return OpenFileLimit();
}

std::size_t OpenFileLimit() {
    rlimit limit{};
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
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(folder);
    return count > 0 ? count - 1 : 0; // the listing's own descriptor
}

void NameCurrentThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

bool PeerHasClosed(int Handle) {
    pollfd state{Handle, POLLRDHUP, 0};
    int ready = 0;
    do {
        ready = poll(&state, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

TSocketWait WaitForSocket(int Handle, bool ForWriting, std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        // Rounded up, so the wait is never shorter than asked.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wanted{Handle, static_cast<short>(POLLIN | (ForWriting ? POLLOUT : 0)), 0};
        const int ready =
            poll(&wanted, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0) {
            return TSocketWait::Ready;
        }
        if (ready == 0) {
            return TSocketWait::TimedOut;
        }
        if (errno != EINTR) {
            return TSocketWait::Failed;
        }
    }
}

TExclusiveFileLock::TExclusiveFileLock(const std::string& Path) {
    const int handle = open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (handle < 0) {
        error_ = errno;
        return;
    }
    if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        error_ = errno;
        heldByOther_ = error_ == EWOULDBLOCK;
        close(handle);
        return;
    }
    handle_ = handle;
}

TExclusiveFileLock::~TExclusiveFileLock() {
    if (handle_ >= 0) {
        close(handle_);
    }
}

TFolderLock::TFolderLock(const std::string& Folder) {
    const int handle = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) {
        error_ = errno;
        return;
    }
    if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        error_ = errno;
        heldByOther_ = error_ == EWOULDBLOCK;
        close(handle);
        return;
    }
    handle_ = handle;
}

TFolderLock::~TFolderLock() {
    if (handle_ >= 0) {
        close(handle_);
    }
}

std::string AppendProblem(const std::string& Path) {
    const int handle =
        open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0640);
    if (handle < 0) {
        return std::strerror(errno);
    }
    close(handle);
    return {};
}
