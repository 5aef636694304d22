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

void Log(std::initializer_list<std::string_view> texts) {
    if (LogFile != nullptr) {
        LogFile->WriteLog(texts);
    }
}

void LogAndReport(std::string_view text) {
    if (LogFile != nullptr) {
        LogFile->WriteLog(text);
        if (LogFile->EchoToStandardError.load()) {
            return;
        }
    }
    std::fprintf(stderr, "ostrel-doorlock: %.*s\n", static_cast<int>(text.size()), text.data());
}

void TLogFile::WriteLog(std::string_view text) {
    WriteLog({text});
}

void TLogFile::WriteLog(std::initializer_list<std::string_view> texts) {
    std::vector<std::string> bodies;
    bodies.reserve(texts.size());
    std::size_t size = 0;
    for (const std::string_view text : texts) {
        if (EchoToStandardError.load()) {
            std::string line(text);
            std::replace_if(
                line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
            std::fprintf(stderr, "ostrel-doorlock: %s\n", line.c_str());
        }
        bodies.push_back(Utf8ToGbk(text));
        size += bodies.back().size() + 2;
    }
    std::lock_guard lock(mutex_);
    const TDateTime now = Clock().Now();
    StampLocked(now);
    std::string entries;
    entries.reserve(size + bodies.size() * stamp_.size());
    std::vector<std::size_t> ends;
    ends.reserve(bodies.size());
    for (const std::string& body : bodies) {
        entries += stamp_;
        entries += body;
        entries += "\r\n";
        ends.push_back(entries.size());
    }
    AppendLocked(entries, ends, now);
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

void TLogFile::AppendLocked(const std::string& entries, std::span<const std::size_t> ends, TDateTime now) {
    if (file_ == nullptr || file_->Path() != currentFile_) {
        file_ = std::make_unique<TWatchedAppendingFile>(currentFile_);
    }
    TWatchedAppendingFile* const file = file_.get();
    std::string block;
    // A part of an entry left by a failed write gets its line end, so every line still begins with a stamp.
    if (lineCut_) {
        block += "\r\n";
    }
    const std::size_t cutEnd = block.size();
    if (lostSinceWritten_ > 0) {
        block += stamp_;
        block += Utf8ToGbk("此前有" + std::to_string(lostSinceWritten_) + "条日志因无法写入日志文件而丢失");
        block += "\r\n";
    }
    const std::size_t start = block.size();
    const bool written = start == 0 ? file->Write(entries) : file->Write(block += entries);
    if (written) {
        lineCut_ = false;
        lostSinceWritten_ = 0;
        lostSinceReport_ = 0;
        return;
    }
    // What got out stays in the file: a notice of earlier losses there is not repeated, entries there are
    // not lost, and a line cut short is ended by the next write.
    const std::size_t out = file->Written();
    std::size_t lost = ends.size();
    bool atLineEnd = out == cutEnd || out == start;
    for (const std::size_t end : ends) {
        if (start + end <= out) {
            --lost;
            atLineEnd = atLineEnd || start + end == out;
        }
    }
    if (out >= start && start > cutEnd) {
        lostSinceWritten_ = 0;
    }
    if (out > 0) {
        lineCut_ = !atLineEnd;
    }
    NoteLossLocked(file->Error(), lost, now);
}

void TLogFile::AppendEntryLocked(const std::string& body, TDateTime now) {
    const std::string entry = stamp_ + body + "\r\n";
    const std::size_t end = entry.size();
    AppendLocked(entry, {&end, 1}, now);
}

void TLogFile::NoteLossLocked(int error, std::size_t lost, TDateTime now) {
    lostSinceWritten_ += lost;
    lostSinceReport_ += lost;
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
        AppendEntryLocked(Utf8ToGbk("按 LogKeepDays=" + std::to_string(keepDays_) + " 删除了" +
                                    std::to_string(removal.Removed.size()) + "个旧日志文件: " + names),
                          now);
    }
    for (const std::string& failure : removal.Failed) {
        AppendEntryLocked(Utf8ToGbk("无法删除旧日志文件 " + EscapeForLog(failure)), now);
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
