#pragma once

#include <mutex>
#include <string>
#include <string_view>

// The daily log: one time-stamped GBK line per entry, appended with open-write-close under a lock.
class TLogFile {
public:
    explicit TLogFile(std::string fileName);

    // Appends "yyyy-mm-dd hh:nn:ss " + text + CR LF. Input/output failures lose the entry quietly.
    void WriteLog(std::string_view text);

    const std::string FileName;

private:
    std::mutex mutex_;
};

extern TLogFile* LogFile;

// The log's file name for a run started at the given day: folder + "yyyymmdd" + ".LOG".
std::string LogFileNameFor(const std::string& folder, double startTime);
