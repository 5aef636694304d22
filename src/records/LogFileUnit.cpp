#include "records/LogFileUnit.h"

#include "common/ClockUnit.h"
#include "common/Platform.h"
#include "common/TextUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

TLogFile* LogFile = nullptr;

namespace {

constexpr int64_t MillisecondsPerDay = 86400000;
constexpr int64_t ReportIntervalMs = 60000;

int64_t Milliseconds(TDateTime value) {
    return std::llround(value * MillisecondsPerDay);
}

} // namespace

TLogFile::TLogFile(std::string fileName) : TLogFile(std::string(), std::move(fileName)) {}

TLogFile::TLogFile(std::string folder, std::string fileName)
    : FileName(std::move(fileName)), folder_(std::move(folder)), currentFile_(FileName) {}

TLogFile::~TLogFile() = default;

std::unique_ptr<TLogFile> TLogFile::Daily(std::string folder) {
    const TDateTime now = Clock().Now();
    std::string fileName = LogFileNameFor(folder, now);
    std::unique_ptr<TLogFile> log(new TLogFile(std::move(folder), std::move(fileName)));
    log->day_ = FormatDateTime("yyyymmdd", now);
    return log;
}

void Log(std::string_view text) {
    if (LogFile != nullptr) {
        LogFile->WriteLog(text);
    }
}

void TLogFile::WriteLog(std::string_view text) {
    if (EchoToStandardError.load()) {
        std::string line(text);
        std::replace_if(
            line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        std::fprintf(stderr, "ostrel-doorlock: %s\n", line.c_str());
    }
    const std::string body = Utf8ToGbk(text);
    std::lock_guard lock(mutex_);
    const TDateTime now = Clock().Now();
    StampLocked(now);
    std::string entry;
    entry.reserve(stamp_.size() + body.size() + 2);
    entry += stamp_;
    entry += body;
    entry += "\r\n";
    AppendLocked(entry, now);
}

void TLogFile::SetKeepDays(int32_t days) {
    if (folder_.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    keepDays_ = days > 0 ? days : 0;
    const TDateTime now = Clock().Now();
    if (!StampLocked(now) && keepDays_ > 0) {
        RemoveOldFilesLocked(now);
    }
}

std::string TLogFile::CurrentFileName() const {
    std::lock_guard lock(mutex_);
    return currentFile_;
}

bool TLogFile::StampLocked(TDateTime now) {
    const int64_t second = Milliseconds(now) / 1000;
    if (second == stampSecond_) {
        return false;
    }
    stamp_ = FormatDateTime("yyyy-mm-dd hh:nn:ss ", now);
    stampSecond_ = second;
    std::string day = stamp_.substr(0, 4) + stamp_.substr(5, 2) + stamp_.substr(8, 2);
    if (folder_.empty() || day == day_) {
        return false;
    }
    // Midnight has passed (or the clock was set to another day): the entry goes into that day's file.
    day_ = std::move(day);
    currentFile_ = folder_ + day_ + ".LOG";
    if (keepDays_ > 0) {
        RemoveOldFilesLocked(now);
    }
    return true;
}

void TLogFile::AppendLocked(const std::string& entry, TDateTime now) {
    if (file_ == nullptr || file_->Path() != currentFile_) {
        file_ = std::make_unique<TWatchedAppendingFile>(currentFile_);
    }
    TWatchedAppendingFile* const file = file_.get();
    std::string block;
    // A part of an entry left by a failed write gets its line end, so every line still begins with a stamp.
    const std::size_t prefix = lineCut_ ? 2 : 0;
    if (lineCut_) {
        block += "\r\n";
    }
    if (lostSinceWritten_ > 0) {
        block += stamp_;
        block += Utf8ToGbk("此前有" + std::to_string(lostSinceWritten_) + "条日志因无法写入日志文件而丢失");
        block += "\r\n";
    }
    if (block.empty()) {
        if (file->Write(entry)) {
            return;
        }
    } else {
        block += entry;
        if (file->Write(block)) {
            lineCut_ = false;
            lostSinceWritten_ = 0;
            lostSinceReport_ = 0;
            return;
        }
    }
    const std::size_t written = file->Written();
    if (written > 0) {
        lineCut_ = written != prefix;
    }
    NoteLossLocked(file->Error(), now);
}

void TLogFile::NoteLossLocked(int error, TDateTime now) {
    ++lostSinceWritten_;
    ++lostSinceReport_;
    const int64_t sinceReport = Milliseconds(now) - Milliseconds(lastReport_);
    if (lastReport_ != 0 && sinceReport >= 0 && sinceReport < ReportIntervalMs) {
        return;
    }
    // Nobody may ever read a log that cannot be written: the service's journal gets the loss.
    std::fprintf(stderr, "ostrel-doorlock: 无法写入日志文件 %s: %s，最近一分钟内丢失%zu条日志\n",
                 currentFile_.c_str(), std::strerror(error), lostSinceReport_);
    std::fflush(stderr);
    lastReport_ = now;
    lostSinceReport_ = 0;
}

void TLogFile::RemoveOldFilesLocked(TDateTime now) {
    const TLogRemoval removal = RemoveOldLogFiles(folder_, now, keepDays_);
    if (!removal.Removed.empty()) {
        std::string names;
        for (const std::string& name : removal.Removed) {
            names += names.empty() ? "" : ", ";
            names += name;
        }
        AppendLocked(stamp_ +
                         Utf8ToGbk("按 LogKeepDays=" + std::to_string(keepDays_) + " 删除了" +
                                   std::to_string(removal.Removed.size()) + "个旧日志文件: " + names) +
                         "\r\n",
                     now);
    }
    for (const std::string& failure : removal.Failed) {
        AppendLocked(stamp_ + Utf8ToGbk("无法删除旧日志文件 " + EscapeForLog(failure)) + "\r\n", now);
    }
}

std::string LogFileNameFor(const std::string& folder, double startTime) {
    return folder + FormatDateTime("yyyymmdd", startTime) + ".LOG";
}

TLogRemoval RemoveOldLogFiles(const std::string& folder, TDateTime now, int32_t keepDays) {
    namespace fs = std::filesystem;
    TLogRemoval result;
    if (keepDays <= 0) {
        return result;
    }
    const double today = std::floor(now);
    std::error_code error;
    for (fs::directory_iterator it(folder.empty() ? "." : folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() != 12 || name.compare(8, 4, ".LOG") != 0 ||
            name.find_first_not_of("0123456789") != 8) {
            continue;
        }
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) {
            continue;
        }
        TDateTime day;
        try {
            day = EncodeDateTime(std::stoi(name.substr(0, 4)), std::stoi(name.substr(4, 2)),
                                 std::stoi(name.substr(6, 2)));
        } catch (const EConvertError&) {
            continue;
        }
        if (today - day < keepDays) {
            continue;
        }
        std::error_code removeError;
        if (fs::remove(it->path(), removeError)) {
            result.Removed.push_back(name);
        } else if (removeError) {
            result.Failed.push_back(it->path().string() + ": " + removeError.message());
        }
    }
    std::sort(result.Removed.begin(), result.Removed.end());
    return result;
}
