#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
