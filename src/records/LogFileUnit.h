#pragma once

#include "common/DateTimeUnit.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TClock;
class TWatchedAppendingFile;

// Where a line on standard error stands in the service's journal: syslog's levels.
enum class TReportLevel { Error = 3, Warning = 4, Info = 6 };

// The daily log: one time-stamped GBK line per entry, appended to a file kept open; another program may
// read, move or delete the file between entries, and the next entry then goes to a new file under the name.
// The stamp and the write are made under a lock, so that the entries' times follow their order in the file.
// Times come from Clock(); a step of that clock by more than a minute is noticed at the next entry and said
// once, before it, in the log and on standard error.
class TLogFile {
public:
    // A log that writes every entry into this one file, whatever the date.
    explicit TLogFile(std::string fileName);
    ~TLogFile();

    // The daily log in folder (with its trailing separator): each entry goes to the file named by its own
    // local date, folder + "yyyymmdd.LOG", so a run that passes midnight goes on in the new day's file.
    static std::unique_ptr<TLogFile> Daily(std::string folder);

    // Appends "yyyy-mm-dd hh:nn:ss " + text + CR LF; text that came from outside is to be passed through
    // EscapeForLog first. An entry that cannot be written is lost, and the loss is reported on stderr, at
    // most once a minute with the number of entries lost; the caller goes on either way.
    void WriteLog(std::string_view text);
    // Appends the entries in this order with one stamp and in one write, so that nothing comes between
    // them; each entry is counted as one if it is lost.
    void WriteLog(std::initializer_list<std::string_view> texts);
    // Appends the entry and writes it on standard error at its level, once, also while the log echoes.
    void WriteLogAndReport(std::string_view text, TReportLevel level);

    // For the daily log: keeps the files of the last days days, today's included, and removes older
    // "yyyymmdd.LOG" files of its folder now and at every rollover, logging each removal; 0 keeps every file.
    // A file this log has written to is never removed, and nothing is removed on a day that follows the
    // newest earlier file by more than one day (a clock set ahead, or a server that was off): the log says
    // so instead.
    void SetKeepDays(int32_t days);

    // The file the next entry goes to (for the daily log, as of the last entry or creation).
    std::string CurrentFileName() const;

    // The file given at creation; for the daily log, the file of the day it was created.
    const std::string FileName;

    // While set (start-up), every entry also goes to standard error in UTF-8, one line each, for whoever
    // started the program: a service manager's journal shows what went wrong at start-up.
    std::atomic<bool> EchoToStandardError{false};

private:
    TLogFile(std::string folder, std::string fileName);

    void WriteEntries(std::initializer_list<std::string_view> texts, const TReportLevel* report);
    // Updates stamp_ for the second of now; true when the daily log has just turned to another day's file.
    bool StampLocked(TDateTime now);
    void NoteClockStepLocked(const TClock& clock, TDateTime now);
    // Appends entries, each ending at its offset in ends, to the current file; a loss is counted and
    // reported.
    void AppendLocked(const std::string& entries, std::span<const std::size_t> ends, TDateTime now);
    void AppendEntryLocked(const std::string& body, TDateTime now);
    void NoteLossLocked(int error, std::size_t lost, TDateTime now);
    void RemoveOldFilesLocked(TDateTime now);

    const std::string folder_; // empty for a log of one file
    mutable std::mutex mutex_;
    std::string currentFile_;
    std::unique_ptr<TWatchedAppendingFile> file_; // open on currentFile_ once an entry has been written
    int64_t stampSecond_ = -1;
    std::string stamp_;
    std::string day_; // "yyyymmdd" of stamp_
    int32_t keepDays_ = 0;
    std::vector<std::string> writtenFiles_; // names of the daily files this log has written to
    // The clock last read and how far its wall time ran ahead of its monotonic time then.
    const TClock* offsetClock_ = nullptr;
    int64_t wallOffsetMs_ = 0;

    // Entries lost since the last one written, and since the last report on stderr.
    std::size_t lostSinceWritten_ = 0;
    std::size_t lostSinceReport_ = 0;
    TDateTime lastReport_ = 0;
    bool lineCut_ = false; // a failed write left part of an entry without its line end
};

extern TLogFile* LogFile;

// Where a unit given its log at construction writes: a log file, or none, when an entry is dropped (and one
// to report goes on the standard error alone). The one place that decides what happens to an entry while
// there is no log.
class TLog {
public:
    explicit TLog(TLogFile* file = nullptr) : file_(file) {}

    // True when a log took the entry.
    bool Write(std::string_view text) const;
    void Write(std::initializer_list<std::string_view> texts) const;
    void WriteAndReport(std::string_view text, TReportLevel level = TReportLevel::Error) const;

private:
    TLogFile* file_;
};

// Writes an entry into LogFile as TLog(LogFile) would; safe before the log exists and after it is gone.
bool Log(std::string_view text);
void Log(std::initializer_list<std::string_view> texts);
// For what nobody would otherwise see in time: the entry also goes to the standard error (the service's
// journal) at its level (an error unless another is given), once, also while the log echoes its entries
// there.
void LogAndReport(std::string_view text, TReportLevel level = TReportLevel::Error);

// Writes "ostrel-doorlock: " + text on standard error as one line (line breaks inside become blanks); when
// standard error is the service's journal, the line begins with its level: "<3>", "<4>" or "<6>".
void ReportOnStandardError(std::string_view text, TReportLevel level);
// "<3>", "<4>" or "<6>" while standard error is the service's journal, else "".
std::string JournalLevelPrefix(TReportLevel level);

// The log's file name for a run started at the given day: folder + "yyyymmdd" + ".LOG".
std::string LogFileNameFor(const std::string& folder, double startTime);

// Removes the files "yyyymmdd.LOG" (a real date) of folder that are keepDays days old or older on the day of
// now, except those named in kept; other files stay. When the newest such file dated before that day is
// more than one day older than it, the clock may have been set ahead: nothing is removed, and Held names that
// file. Returns the names removed and, for each file that could not be removed, its path with the system's
// reason.
struct TLogRemoval {
    std::vector<std::string> Removed;
    std::vector<std::string> Failed;
    std::string Held;
    int32_t HeldDays = 0; // days from Held's date to the day of now
};
TLogRemoval RemoveOldLogFiles(const std::string& folder, TDateTime now, int32_t keepDays,
                              const std::vector<std::string>& kept = {});
