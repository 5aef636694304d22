#pragma once

#include <string>

// The system's exclusive advisory lock, held through an open handle while this object lives; another process
// that asks for it is refused at once.
// On a file: Path is created when missing (mode 0640 less the umask); a symbolic link or anything but a
// regular file at the path is refused. Keep the object as long as any other handle of the file: on some
// systems closing one handle of a file drops every lock the process holds on it.
// On a folder: the folder Path itself; no file is made for it and no right to write in the folder is needed.
// Windows locks no folders: there it is a mutex named after the folder's final path in the namespace every
// session shares, so a service and a desktop program on one folder meet; it goes with its last handle.
// A second lock asked for in the same process is refused as well.
class TExclusiveLock {
public:
    enum class TOn { File, Folder };

    TExclusiveLock(const std::string& path, TOn on);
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
