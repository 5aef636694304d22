#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

// The daily log: one time-stamped GBK line per entry, appended with open, write and close; the stamp and the
// write are made under a lock, so that the entries' times follow their order in the file.
class TLogFile {
public:
    explicit TLogFile(std::string fileName);

    // Appends "yyyy-mm-dd hh:nn:ss " + text + CR LF. Input/output failures lose the entry quietly.
    void WriteLog(std::string_view text);

    const std::string FileName;

    // While set (start-up), every entry also goes to standard error in UTF-8, one line each, for whoever
    // started the program: a service manager's journal shows what went wrong at start-up.
    std::atomic<bool> EchoToStandardError{false};

private:
    // "yyyy-mm-dd hh:nn:ss " for the given second, made once per second.
    const std::string& StampLocked(std::time_t second);

    std::mutex mutex_;
    std::time_t stampSecond_ = -1;
    std::string stamp_;
};

extern TLogFile* LogFile;

// The log's file name for a run started at the given day: folder + "yyyymmdd" + ".LOG".
std::string LogFileNameFor(const std::string& folder, double startTime);
