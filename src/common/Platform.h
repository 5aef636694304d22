#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The folder of the running program file, with its trailing path separator.
std::string ExecutableFolder();

// The absolute path of the existing folder Path (a relative one is taken from the working directory), with
// its trailing path separator. Raises std::runtime_error with the path and the system's reason when Path is
// not a folder that can be reached.
std::string ExistingFolder(const std::string& Path);

// Empty when the process may create and replace files in Folder; otherwise the system's reason.
std::string FolderWriteProblem(const std::string& Folder);

// Tells the service manager that started the process (systemd's NOTIFY_SOCKET) about its state, e.g.
// "READY=1" or "STOPPING=1"; nothing happens when no service manager listens.
void NotifyServiceManager(const char* State);

// True when standard error is the stream systemd opened into its journal (JOURNAL_STREAM names its device
// and inode), where a line may begin with its syslog level, "<3>".
bool StandardErrorIsJournal();

// The time since the system started, on a clock nobody sets that also counts time spent suspended.
std::chrono::milliseconds SinceBoot();

// What tells one file from another on this machine, whatever path leads to it: a file replaced or moved
// away under the same path has another identity.
struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const TFileIdentity&) const = default;
};

// The identity of the file Path leads to; nullopt with errno set when it cannot be reached.
std::optional<TFileIdentity> FileIdentity(const std::string& Path);

// What the path itself names, a symbolic link not followed: Missing also when it cannot be reached (errno
// set).
struct TPathEntry {
    enum class TKind { Missing, Regular, SymbolicLink, Other };
    TKind Kind = TKind::Missing;
    TFileIdentity Identity;
};
TPathEntry PathEntry(const std::string& Path);

// Renames From to To unless To exists already, which is never replaced; false with errno set otherwise.
bool RenameWithoutReplacing(const std::string& From, const std::string& To);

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

// The whole content of the regular file Path; nullopt when it is missing, not a regular file (reading never
// blocks on a FIFO nor takes a folder or device for the file) or cannot be read. When Problem is given and
// something stands at Path (a dangling symbolic link too) that could not be read, it receives why, in
// Chinese with the system's reason as it comes; it is left empty when nothing is there.
std::optional<std::string> ReadRegularFile(const std::string& Path, std::string* Problem = nullptr);

// Empty when the file Path can be opened for appending (it is created, mode 0640 less the umask, when
// missing); otherwise the system's reason. Never waits on a FIFO.
std::string AppendProblem(const std::string& Path);

// Empty when the device Path (a serial port) can be opened for reading and writing; otherwise the system's
// reason as it comes, or "不是设备文件" for what opens but is no device. It is closed again at once and
// opening it never waits for the line.
std::string DeviceOpenProblem(const std::string& Path);

// Replaces the content of the file Path with what Change makes of its present content ("" when the file is
// missing; nothing is written when the content stays the same). The new content goes to a temporary file in
// the same folder that then replaces the old one, so a failure at any step leaves the old file whole; the
// owner carries over, and so does the mode less any right of others; a new file gets mode 0640 less the
// umask; a symbolic link is written through to its target. When the folder refuses the temporary file but
// the file itself is writable, the file is rewritten in place after its space has been reserved. False, with
// the file as it was, when the content could not be stored.
bool ReplaceFileContent(const std::string& Path, const std::function<std::string(std::string_view)>& Change);

// Socket readiness, asked of the system without reading.
// True when the peer of the connected socket Handle has closed or reset the connection; never waits.
bool PeerHasClosed(int Handle);
enum class TSocketWait { Ready, TimedOut, Failed };
// Waits up to Timeout for bytes (or the connection's end) to read on the socket Handle or, with ForWriting,
// for room to write as well; Failed leaves the system's reason in errno.
TSocketWait WaitForSocket(int Handle, bool ForWriting, std::chrono::milliseconds Timeout);

// The system's exclusive advisory lock, held through an open handle while this object lives; another process
// that asks for it is refused at once.
// On a file: Path is created when missing (mode 0640 less the umask); a symbolic link or anything but a
// regular file at the path is refused. Keep the object as long as any other handle of the file: on some
// systems closing one handle of a file drops every lock the process holds on it.
// On a folder: the folder Path itself; no file is made for it and no right to write in the folder is needed.
class TExclusiveLock {
public:
    enum class TOn { File, Folder };

    TExclusiveLock(const std::string& Path, TOn On);
    ~TExclusiveLock();
    TExclusiveLock(const TExclusiveLock&) = delete;
    TExclusiveLock& operator=(const TExclusiveLock&) = delete;

    bool Held() const { return handle_ >= 0; }
    // While not held: the system's error number, and whether another process holds the lock (rather than
    // the path not opening).
    int Error() const { return error_; }
    bool HeldByOther() const { return heldByOther_; }

private:
    int handle_ = -1;
    int error_ = 0;
    bool heldByOther_ = false;
};

// COM has no counterpart here; the calls keep their place in start-up and shutdown.
void InitializeCom();
void UninitializeCom();

// A watch on some names of one folder: tells whether any of them was created, deleted or moved, or the folder
// itself went (moved, deleted, unmounted) or events were lost, since it was last asked. Where the system
// gives no watch (its limit of watches reached), it is not Active and the caller compares the files
// themselves.
class TFolderWatch {
public:
    TFolderWatch(std::string folder, std::vector<std::string> names);
    ~TFolderWatch();
    TFolderWatch(const TFolderWatch&) = delete;
    TFolderWatch& operator=(const TFolderWatch&) = delete;

    // Reads what the watch holds, without waiting; true when it tells of one of the names or of the folder.
    bool Changed();
    bool Active() const { return handle_ >= 0; }
    // Whether the folder itself went, as last read: the watch is then to be started again.
    bool FolderGone() const { return folderGone_; }
    // Watches what the folder's path leads to now.
    void Restart();

private:
    std::string folder_;
    std::vector<std::string> names_;
    int handle_ = -1;
    bool folderGone_ = false;
};

// A file kept open for appending, created when missing (mode 0640), written block by block. Another program
// may move, delete or replace the file between blocks: the next block then goes to a new file under the
// path. A watch on the folder tells of that, at the cost of one read that does not wait per block (where the
// system gives no watch, the path's file is compared with the open one instead).
class TWatchedAppendingFile {
public:
    explicit TWatchedAppendingFile(std::string path);
    ~TWatchedAppendingFile();
    TWatchedAppendingFile(const TWatchedAppendingFile&) = delete;
    TWatchedAppendingFile& operator=(const TWatchedAppendingFile&) = delete;

    const std::string& Path() const { return path_; }
    // One write of the whole block (repeated only for what a short write leaves); false when it fails or the
    // file could not be opened.
    bool Write(std::string_view bytes);
    // The system's error number of the last block's failed opening or write; 0 when it was written.
    int Error() const { return error_; }
    // Bytes of the last block that reached the file before its write failed.
    std::size_t Written() const { return written_; }

private:
    bool PathChanged();
    bool Reopen();

    std::string path_;
    std::unique_ptr<TFolderWatch> watch_;
    int handle_ = -1;
    int error_ = 0;
    std::size_t written_ = 0;
};

// A wake-up call for one sleeping thread: Post wakes the thread in Wait, or the next one to wait if none does
// yet. A Post costs a system call only when somebody sleeps, and the woken thread needs no lock to go on.
class TWakeSignal {
public:
    TWakeSignal();
    ~TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    void Post();
    void Wait();
    // False when Until passed before a Post came.
    bool WaitUntil(std::chrono::steady_clock::time_point Until);

private:
    alignas(8) unsigned char semaphore_[32];
};

// Raises the process's soft limit of open files to its hard limit, so that many waiting clients fit; returns
// the soft limit in force afterwards (0 when it cannot be known).
std::size_t RaiseOpenFileLimit();
// The process's soft limit of open files (0 when it cannot be known).
std::size_t OpenFileLimit();
// How many files the process has open now (0 when it cannot be known).
std::size_t OpenFileCount();

// Names the calling thread for ps, top and debuggers (at most 15 bytes are kept).
void NameCurrentThread(const char* name);
