#include "common/WatchedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t WatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The events that make every name of the folder suspect: the folder itself went, or events were lost.
constexpr uint32_t FolderEvents = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

TFolderWatch::TFolderWatch(std::string folder, std::vector<std::string> names)
    : folder_(std::move(folder)), names_(std::move(names)) {
    Restart();
}

TFolderWatch::~TFolderWatch() {
    if (handle_ >= 0) {
        close(handle_);
    }
}

void TFolderWatch::Restart() {
    if (handle_ >= 0) {
        close(handle_);
    }
    handle_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (handle_ >= 0 && inotify_add_watch(handle_, folder_.c_str(), WatchedEvents) < 0) {
        close(handle_);
        handle_ = -1;
    }
    folderGone_ = false;
}

bool TFolderWatch::Changed() {
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(handle_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return changed; // EAGAIN: nothing (more) has happened
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & FolderEvents) != 0) {
                changed = true;
                folderGone_ = true;
            } else if (event->len > 0 &&
                       std::find(names_.begin(), names_.end(), event->name) != names_.end()) {
                changed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

TWatchedAppendingFile::TWatchedAppendingFile(std::string path) : path_(std::move(path)) {}

TWatchedAppendingFile::~TWatchedAppendingFile() {
    if (handle_ >= 0) {
        close(handle_);
    }
}

bool TWatchedAppendingFile::Write(std::string_view bytes) {
    written_ = 0;
    error_ = 0;
    if ((handle_ < 0 || PathChanged()) && !Reopen()) {
        return false;
    }
    while (!bytes.empty()) {
        const ssize_t n = write(handle_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error_ = n < 0 ? errno : ENOSPC;
            // Opened again for the next block, which may find the disk or the file in another state.
            close(handle_);
            handle_ = -1;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        written_ += static_cast<size_t>(n);
    }
    return true;
}

bool TWatchedAppendingFile::PathChanged() {
    if (!watch_->Active()) {
        // Without a watch: the file the path leads to against the file that is open.
        struct stat atPath {};
        struct stat open {};
        return stat(path_.c_str(), &atPath) != 0 || fstat(handle_, &open) != 0 || !SameFile(atPath, open);
    }
    return watch_->Changed();
}

bool TWatchedAppendingFile::Reopen() {
    if (handle_ >= 0) {
        close(handle_);
        handle_ = -1;
    }
    if (watch_ == nullptr) {
        watch_ = std::make_unique<TFolderWatch>(FolderOf(path_), std::vector<std::string>{NameOf(path_)});
    } else if (watch_->FolderGone() || !watch_->Active()) {
        watch_->Restart(); // without one (the system's limit of watches reached), the path is compared per
                           // block
    }
    // Our own creation of the file shows in the watch too: what came is read away, then the path is compared
    // once with the file opened, so that a move in between is still noticed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        handle_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
        if (handle_ < 0) {
            error_ = errno;
            return false;
        }
        if (!watch_->Active()) {
            return true;
        }
        watch_->Changed();
        struct stat atPath {};
        struct stat open {};
        if (!watch_->FolderGone() && stat(path_.c_str(), &atPath) == 0 && fstat(handle_, &open) == 0 &&
            SameFile(atPath, open)) {
            return true;
        }
        close(handle_);
        handle_ = -1;
        if (watch_->FolderGone()) {
            watch_->Restart();
        }
    }
    error_ = ESTALE;
    return false;
}
