#include "common/FileAccess.h"
#include "common/Win32Support_win.h"

#include <algorithm>
#include <functional>
#include <random>
#include <utility>

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class TFileHandle {
public:
    explicit TFileHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~TFileHandle() { Close(); }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    TFileHandle(TFileHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    TFileHandle& operator=(TFileHandle&&) = delete;

    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool Close() {
        const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
        return handle == INVALID_HANDLE_VALUE || CloseHandle(handle);
    }

private:
    HANDLE handle_;
};

bool ReadAll(HANDLE file, std::string& out) {
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buffer, n);
    }
}

bool WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(file, bytes.data(), chunk, &n, nullptr) || n == 0) {
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

bool MoveTo(HANDLE file, std::uint64_t offset) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
}

// The path a link leads to, or why it cannot be followed.
TResult<std::string> LinkTarget(const std::string& path) {
    const TFileHandle file(CreateFileW(WidePath(path).c_str(), 0, ShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid()) {
        return Failure(SystemMessage(GetLastError()));
    }
    std::wstring target(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file.Get(), target.data(), static_cast<DWORD>(target.size()), 0);
    if (length >= target.size()) {
        target.resize(length + 1);
        length = GetFinalPathNameByHandleW(file.Get(), target.data(), static_cast<DWORD>(target.size()), 0);
    }
    if (length == 0 || length >= target.size()) {
        return Failure(SystemMessage(GetLastError()));
    }
    target.resize(length);
    return Utf8FromWide(target); // "\\?\" kept: the wide APIs take it, for long paths too
}

bool IsLink(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TFileHandle CreateTemporaryBeside(const std::string& target, std::string& tempName) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = target + ".tmp" + std::to_string(random());
        // The new file takes the folder's inherited rights, as the old one did.
        TFileHandle file(CreateFileW(WidePath(tempName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.Valid() || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return TFileHandle();
}

// Moves the new file over the old one. A file open elsewhere cannot be replaced on Windows, however it shares
// deletion: a reader holds it a moment only, so the move is tried again for up to a second, and a file held
// longer (an editor, a virus scanner) keeps its old content.
bool MoveOver(const std::string& from, const std::string& to) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100) {
            return false;
        }
        Sleep(10);
    }
}

} // namespace

TResult<std::string, TFileRead> ReadRegularFile(const std::string& fileName) {
    const auto fail = [](std::string why) { return Failure(std::move(why), TFileRead::Unreadable); };
    const auto missing = [] { return Failure(std::string("文件不存在"), TFileRead::Missing); };
    const std::wstring path = WidePath(fileName);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return fail("是文件夹，不是普通文件");
    }
    const TFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        const DWORD error = GetLastError();
        const bool notFound = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        if (notFound && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return fail("是符号链接，但它指向的文件不存在");
        }
        return notFound ? missing() : fail(SystemMessage(error));
    }
    const DWORD type = GetFileType(file.Get());
    if (type != FILE_TYPE_DISK) {
        return fail(type == FILE_TYPE_PIPE ? "是命名管道(FIFO)，不是普通文件" : "不是普通文件");
    }
    std::string content;
    if (!ReadAll(file.Get(), content)) {
        return fail(SystemMessage(GetLastError()));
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
    if (IsLink(fileName)) {
        const TResult<std::string> linked = LinkTarget(fileName);
        if (!linked) {
            return false;
        }
        target = linked.Value();
    }

    // The read-only attribute refuses every writer, an administrator too; said here as well, since Wine run
    // by root opens and replaces such a file.
    const DWORD attributes = GetFileAttributesW(WidePath(target).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Opening the file itself for writing is the test of a read-only file; the folder may well be writable.
    TFileHandle existing(CreateFileW(WidePath(target).c_str(), GENERIC_READ | GENERIC_WRITE, ShareAll,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string old;
    LARGE_INTEGER oldSize{};
    if (existing.Valid()) {
        if (GetFileType(existing.Get()) != FILE_TYPE_DISK || !GetFileSizeEx(existing.Get(), &oldSize) ||
            !ReadAll(existing.Get(), old)) {
            return false;
        }
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return false;
    }

    const std::string content = change(old);
    if (existing.Valid() && content == old) {
        return true;
    }

    std::string tempName;
    TFileHandle temp = CreateTemporaryBeside(target, tempName);
    if (!temp.Valid()) {
        if (!existing.Valid()) {
            return false;
        }
        // The folder refuses new files but the file is writable: rewrite it in place, its space taken first
        // so that a full disk fails before any byte changes.
        const HANDLE file = existing.Get();
        const auto size = static_cast<std::uint64_t>(content.size());
        if (size > static_cast<std::uint64_t>(oldSize.QuadPart) &&
            (!MoveTo(file, size) || !SetEndOfFile(file))) {
            return false;
        }
        return MoveTo(file, 0) && WriteAll(file, content) && SetEndOfFile(file) && FlushFileBuffers(file) &&
               existing.Close();
    }

    bool stored = WriteAll(temp.Get(), content) && FlushFileBuffers(temp.Get());
    stored = temp.Close() && stored;
    // Ours is closed before the move; any other opener shares deletion, as every opening here does.
    existing.Close();
    stored = stored && MoveOver(tempName, target);
    if (!stored) {
        DeleteFileW(WidePath(tempName).c_str());
        return false;
    }
    return true;
}
