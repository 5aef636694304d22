#include "common/Platform.h"
#include "common/Win32Support_win.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <objbase.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes a handle when it goes.
class THandle {
public:
    explicit THandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~THandle() {
        if (Valid()) {
            CloseHandle(handle_);
        }
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Release() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    HANDLE handle_;
};

void SetErrnoFromLastError() {
    errno = ErrnoFromSystemError(GetLastError());
}

// The path a handle leads to, links resolved, without the "\\?\" the system puts before it.
std::wstring FinalPath(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED);
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length + 1);
    }
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        return L"\\\\" + path.substr(8);
    }
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        return path.substr(4);
    }
    return path;
}

HANDLE OpenForAttributes(const std::string& path, DWORD flags) {
    return CreateFileW(WidePath(path).c_str(), 0, ShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

std::optional<TFileIdentity> IdentityOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        SetErrnoFromLastError();
        return std::nullopt;
    }
    return TFileIdentity{info.dwVolumeSerialNumber,
                         (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The program's paths are joined and split at '/' on every system; the Win32 file APIs take it as '\\'.
std::string ForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// A regular file of our own at Path, opened for reading and writing and created when missing; a symbolic
// link (any reparse point) or anything but a file on the disk is refused with EINVAL.
HANDLE OpenOwnFile(const std::string& path, int& error) {
    THandle file(CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, ShareAll, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) {
        error = ErrnoFromSystemError(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        error = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    return file.Release();
}

} // namespace

std::string ExecutableFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return "./";
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::string utf8 = ForwardSlashes(Utf8FromWide(path));
    return utf8.substr(0, utf8.rfind('/') + 1);
}

TResult<std::string> ExistingFolder(const std::string& path) {
    const THandle folder(OpenForAttributes(path, 0));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!folder.Valid() || !GetFileInformationByHandle(folder.Get(), &info)) {
        return Failure(path + ": " + SystemMessage(GetLastError()));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Failure(path + ": " + SystemMessage(ERROR_DIRECTORY));
    }
    const std::wstring final = FinalPath(folder.Get());
    if (final.empty()) {
        return Failure(path + ": " + SystemMessage(GetLastError()));
    }
    std::string result = ForwardSlashes(Utf8FromWide(final));
    if (result.back() != '/') {
        result += '/';
    }
    return result;
}

TOutcome CheckFolderWritable(const std::string& Folder) {
    // Windows answers for rights only by trying: a file of our own that goes when its handle closes.
    std::string folder = Folder;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') {
        folder += '\\';
    }
    const std::string probe = folder + ".doorlock-write-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(GetTickCount64());
    const THandle file(CreateFileW(WidePath(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    return file.Valid() ? TOutcome() : Failure(SystemMessage(GetLastError()));
}

std::chrono::milliseconds SinceBoot() {
    // GetTickCount64 counts time spent asleep and cannot be set; QueryUnbiasedInterruptTime leaves sleep out.
    return std::chrono::milliseconds(GetTickCount64());
}

TResult<TFileIdentity> FileIdentity(const std::string& path) {
    const THandle file(OpenForAttributes(path, 0));
    std::optional<TFileIdentity> identity;
    if (!file.Valid() || !(identity = IdentityOf(file.Get()))) {
        SetErrnoFromLastError();
        return Failure(std::strerror(errno));
    }
    return *identity;
}

TPathEntry PathEntry(const std::string& path) {
    TPathEntry entry;
    const THandle file(OpenForAttributes(path, FILE_FLAG_OPEN_REPARSE_POINT));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.Valid() || !GetFileInformationByHandle(file.Get(), &info)) {
        SetErrnoFromLastError();
        return entry;
    }
    entry.Kind =
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? TPathEntry::TKind::SymbolicLink
        : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(file.Get()) != FILE_TYPE_DISK
            ? TPathEntry::TKind::Other
            : TPathEntry::TKind::Regular;
    entry.Identity = {info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return entry;
}

TOutcomeOf<TRenameRefusal> RenameWithoutReplacing(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing `to` refuses the move.
    if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return {};
    }
    SetErrnoFromLastError();
    return Failure(std::string(std::strerror(errno)),
                   errno == EEXIST ? TRenameRefusal::TargetExists : TRenameRefusal::Failed);
}

TSpaceReserve::TSpaceReserve(std::string path, std::uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {}

TSpaceReserve::~TSpaceReserve() {
    if (handle_ >= 0) {
        CloseHandle(IntAsHandle(handle_));
    }
}

bool TSpaceReserve::Hold() {
    error_ = 0;
    if (handle_ < 0) {
        const HANDLE file = OpenOwnFile(path_, error_);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        handle_ = HandleAsInt(file);
    }
    // The end of the file moved out allocates its clusters (NTFS keeps them, unlike a bare allocation size,
    // once the handle closes); no byte is written.
    LARGE_INTEGER size{};
    size.QuadPart = static_cast<LONGLONG>(bytes_);
    const HANDLE file = IntAsHandle(handle_);
    if (!SetFilePointerEx(file, size, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        error_ = ErrnoFromSystemError(GetLastError());
        Release();
        return false;
    }
    held_ = true;
    return true;
}

void TSpaceReserve::Release() {
    if (handle_ >= 0) {
        const HANDLE file = IntAsHandle(handle_);
        LARGE_INTEGER start{};
        SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
    }
    held_ = false;
}

std::optional<std::uint64_t> TSpaceReserve::FreeSpace() const {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(WidePath(FolderOf(path_)).c_str(), &available, nullptr, nullptr)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

void InitializeCom() {
    // The vendor's libraries may use COM on the thread that loads them; the main thread's apartment is made
    // here, in start-up.
    CoInitialize(nullptr);
}

void UninitializeCom() {
    CoUninitialize();
}

// Windows has no limit of open handles per process to raise (they are bounded by memory, about 16 million),
// so there is no soft limit: 0, "cannot be known", puts no cap on the connections.
std::size_t RaiseOpenFileLimit() {
    return OpenFileLimit();
}

std::size_t OpenFileLimit() {
    return 0;
}

std::size_t OpenFileCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : 0;
}

void NameCurrentThread(const char* name) {
    // SetThreadDescription came with Windows 10 1607: looked up, so an older system only skips the name.
    using TSetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    if (found != nullptr) {
        TSetThreadDescription describe = nullptr;
        static_assert(sizeof describe == sizeof found);
        std::memcpy(&describe, &found, sizeof describe);
        describe(GetCurrentThread(), WidePath(name).c_str());
    }
}

bool PeerHasClosed(int handle) {
    const auto socket = static_cast<SOCKET>(handle);
    WSAPOLLFD state{socket, POLLRDNORM, 0};
    if (WSAPoll(&state, 1, 0) <= 0) {
        return false;
    }
    if ((state.revents & (POLLHUP | POLLERR)) != 0) {
        return true;
    }
    // Readable: an end of stream (0) or a reset shows in a peek; bytes waiting mean the peer is still there.
    char peeked = 0;
    const int n = recv(socket, &peeked, 1, MSG_PEEK);
    return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

TResult<TSocketWait> WaitForSocket(int handle, bool forWriting, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        WSAPOLLFD wanted{static_cast<SOCKET>(handle),
                         static_cast<SHORT>(POLLRDNORM | (forWriting ? POLLWRNORM : 0)), 0};
        const int ready =
            WSAPoll(&wanted, 1, static_cast<INT>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0) {
            return TSocketWait::Ready;
        }
        if (ready == 0) {
            // The wait may end a tick early: waited again until the deadline has passed.
            if (std::chrono::steady_clock::now() < deadline) {
                continue;
            }
            return TSocketWait::TimedOut;
        }
        const int error = WSAGetLastError();
        if (error != WSAEINTR) {
            return Failure(std::strerror(error == WSAENOTSOCK ? EBADF : EIO));
        }
    }
}

TExclusiveLock::TExclusiveLock(const std::string& path, TOn on) {
    if (on == TOn::File) {
        const HANDLE file = OpenOwnFile(path, error_);
        if (file == INVALID_HANDLE_VALUE) {
            return;
        }
        // Windows' byte-range locks are mandatory: one byte at the far end of the largest offset, where no
        // content lies, leaves the file readable and writable to every handle (SQLite's own locks too).
        OVERLAPPED farEnd{};
        farEnd.Offset = MAXDWORD - 1;
        farEnd.OffsetHigh = 0x7FFFFFFF;
        if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &farEnd)) {
            const DWORD error = GetLastError();
            heldByOther_ = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
            error_ = heldByOther_ ? EWOULDBLOCK : ErrnoFromSystemError(error);
            CloseHandle(file);
            return;
        }
        handle_ = HandleAsInt(file);
        return;
    }
    // Windows locks no folders: a mutex named after the folder's final path, in the namespace every session
    // shares, so that a service and a desktop program on the same folder meet. The system drops it with the
    // last handle, also when the process is killed.
    const THandle folder(OpenForAttributes(path, 0));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!folder.Valid() || !GetFileInformationByHandle(folder.Get(), &info)) {
        error_ = ErrnoFromSystemError(GetLastError());
        return;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error_ = ENOTDIR;
        return;
    }
    std::wstring key = FinalPath(folder.Get());
    CharUpperBuffW(key.data(), static_cast<DWORD>(key.size())); // names on NTFS compare without case
    uint64_t hash = 14695981039346656037u;
    for (const wchar_t c : key) {
        hash = (hash ^ static_cast<uint16_t>(c)) * 1099511628211u;
    }
    wchar_t name[64];
    swprintf(name, 64, L"Global\\ostrel-doorlock-folder-%08lx%08lx-%08lx",
             static_cast<unsigned long>(hash >> 32), static_cast<unsigned long>(hash & 0xFFFFFFFFu),
             static_cast<unsigned long>(info.dwVolumeSerialNumber));
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) {
        error_ = ErrnoFromSystemError(GetLastError());
        return;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        error_ = EWOULDBLOCK;
        heldByOther_ = true;
        return;
    }
    handle_ = HandleAsInt(mutex);
}

TExclusiveLock::~TExclusiveLock() {
    if (handle_ >= 0) {
        CloseHandle(IntAsHandle(handle_));
    }
}

TOutcome CheckDeviceOpens(const std::string& path) {
    // "COM1" alone opens only up to COM9; the device namespace takes every port.
    const std::string device = path.find_first_of("/\\:") == std::string::npos ? "\\\\.\\" + path : path;
    // Overlapped: the opening never waits for the line.
    const THandle handle(CreateFileW(WidePath(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle.Valid()) {
        return Failure(SystemMessage(GetLastError()));
    }
    return GetFileType(handle.Get()) == FILE_TYPE_CHAR ? TOutcome() : Failure("不是设备文件");
}

TOutcome CheckAppendable(const std::string& path) {
    const THandle file(CreateFileW(WidePath(path).c_str(), FILE_APPEND_DATA, ShareAll, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.Valid() ? TOutcome() : Failure(SystemMessage(GetLastError()));
}

std::string ErrorCodeText(const std::error_code& code) {
    if (code.category() == std::system_category()) {
        return SystemMessage(static_cast<DWORD>(code.value()));
    }
    return code.message();
}
