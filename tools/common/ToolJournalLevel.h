#pragma once

// Lines a tool writes on standard error. When that is the service's journal (systemd names the stream it
// opened in JOURNAL_STREAM as "device:inode"), each line begins with its syslog level, which the journal
// reads; anywhere else lines stay plain.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

enum class TToolLevel { Error = 3, Warning = 4, Info = 6 };

// "<3>", "<4>" or "<6>" while standard error is the service's journal, else "".
inline std::string ToolLevelPrefix(TToolLevel level) {
    const char* const stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    struct stat status {};
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2 ||
        fstat(STDERR_FILENO, &status) != 0 || static_cast<unsigned long long>(status.st_dev) != device ||
        static_cast<unsigned long long>(status.st_ino) != inode) {
        return std::string();
    }
    return "<" + std::to_string(static_cast<int>(level)) + ">";
}
