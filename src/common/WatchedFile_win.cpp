#include "common/FileIdentity.h"
#include "common/WatchedFile.h"
#include "common/Win32Support_win.h"

#include <algorithm>
#include <cerrno>

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::optional<TFileIdentity> IdentityOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return std::nullopt;
    }
    return TFileIdentity{info.dwVolumeSerialNumber,
                         (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

} // namespace

// A change notification tells that some name of the folder changed, not which: the watch says Changed for
// any, and the caller's comparison of the files decides.
TFolderWatch::TFolderWatch(std::string folder, std::vector<std::string> names)
    : folder_(std::move(folder)), names_(std::move(names)) {
    Restart();
}

TFolderWatch::~TFolderWatch() {
    if (handle_ >= 0) {
        FindCloseChangeNotification(IntAsHandle(handle_));
    }
}

void TFolderWatch::Restart() {
    if (handle_ >= 0) {
        FindCloseChangeNotification(IntAsHandle(handle_));
    }
    handle_ = HandleAsInt(FindFirstChangeNotificationW(
        WidePath(folder_).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME));
    folderGone_ = false;
}

bool TFolderWatch::Changed() {
    const HANDLE watch = IntAsHandle(handle_);
    const DWORD state = WaitForSingleObject(watch, 0);
    if (state == WAIT_TIMEOUT) {
        return false;
    }
    // Signalled, or the watch broke (its folder went): asked again for the next change.
    if (state != WAIT_OBJECT_0 || !FindNextChangeNotification(watch)) {
        folderGone_ = true;
    }
    return true;
}

TWatchedAppendingFile::TWatchedAppendingFile(std::string path) : path_(std::move(path)) {}

TWatchedAppendingFile::~TWatchedAppendingFile() {
    if (handle_ >= 0) {
        CloseHandle(IntAsHandle(handle_));
    }
}

bool TWatchedAppendingFile::Write(std::string_view bytes) {
    written_ = 0;
    error_ = 0;
    if ((handle_ < 0 || PathChanged()) && !Reopen()) {
        return false;
    }
    while (!bytes.empty()) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(IntAsHandle(handle_), bytes.data(), chunk, &n, nullptr) || n == 0) {
            error_ =
                n == 0 && GetLastError() == ERROR_SUCCESS ? ENOSPC : ErrnoFromSystemError(GetLastError());
            // Opened again for the next block, which may find the disk or the file in another state.
            CloseHandle(IntAsHandle(handle_));
            handle_ = -1;
            return false;
        }
        bytes.remove_prefix(n);
        written_ += n;
    }
    return true;
}

bool TWatchedAppendingFile::PathChanged() {
    if (watch_->Active() && !watch_->Changed()) {
        return false;
    }
    // Some name of the folder changed (or there is no watch): the path's file against the open one.
    const TResult<TFileIdentity> atPath = FileIdentity(path_);
    return !atPath || IdentityOfHandle(IntAsHandle(handle_)) != atPath.Value();
}

bool TWatchedAppendingFile::Reopen() {
    if (handle_ >= 0) {
        CloseHandle(IntAsHandle(handle_));
        handle_ = -1;
    }
    if (watch_ == nullptr) {
        watch_ = std::make_unique<TFolderWatch>(FolderOf(path_), std::vector<std::string>{});
    } else if (watch_->FolderGone() || !watch_->Active()) {
        watch_->Restart();
    }
    // Deleting and moving stay open to other programs (share delete), as on POSIX; the watch shows our own
    // creation too, so it is read away before the path is compared once with the file opened.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const HANDLE file = CreateFileW(WidePath(path_).c_str(), FILE_APPEND_DATA, ShareAll, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            error_ = ErrnoFromSystemError(GetLastError());
            return false;
        }
        handle_ = HandleAsInt(file);
        if (watch_->Active()) {
            watch_->Changed();
        }
        const TResult<TFileIdentity> atPath = FileIdentity(path_);
        if (atPath && IdentityOfHandle(file) == atPath.Value()) {
            return true;
        }
        CloseHandle(file);
        handle_ = -1;
        if (watch_->FolderGone()) {
            watch_->Restart();
        }
    }
    error_ = EAGAIN; // the path kept changing under us (POSIX says ESTALE, which Windows lacks)
    return false;
}
