#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// COM has no counterpart here; the calls keep their place in start-up and shutdown.
void InitializeCom();
void UninitializeCom();

// A file opened for appending, created when missing (mode 0640: readable by the owner's group, never by
// others), and closed when this object ends. Opened anew for each block, so that another program may move or
// delete the file between blocks.
class TAppendingFile {
public:
    explicit TAppendingFile(const std::string& path);
    ~TAppendingFile();
    TAppendingFile(const TAppendingFile&) = delete;
    TAppendingFile& operator=(const TAppendingFile&) = delete;

    // One write of the whole block (repeated only for what a short write leaves); false when it fails or the
    // file could not be opened.
    bool Write(std::string_view bytes);
    // The system's error number of the failed opening or write; 0 while none failed.
    int Error() const { return error_; }
    // Bytes of the last block that reached the file before its write failed.
    std::size_t Written() const { return written_; }

private:
    const int handle_;
    int error_ = 0;
    std::size_t written_ = 0;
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
