#include "records/LogFileUnit.h"

#include "common/ClockUnit.h"
#include "common/Platform.h"
#include "common/TextUnit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// While this is null, Log drops its text (the one-text form returns false), but LogAndReport still
// writes to standard error.
TLogFile* LogFile = nullptr;

namespace {

constexpr int64_t MillisecondsPerDay = 86400000;
constexpr int64_t ReportIntervalMs = 60000;
// A wall clock that moves further than this against the monotonic clock has been set.
constexpr int64_t ClockStepLimitMs = 60000;
// "yyyy-mm-dd hh:nn:ss ", as an entry's stamp is for the years 1000 to 9999.
constexpr std::size_t StampWidth = 20;

// Rounds, since a time held as a fraction of a day can lie a hair under its whole millisecond, and
// cutting it off could give the second before.
int64_t Milliseconds(TDateTime value) {
    return std::llround(value * MillisecondsPerDay);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// An entry's text may go on over further lines (a request as received); such a line that begins like a
// stamp ("yyyy-mm-dd") would read as an entry of its own, so its first digit is escaped the way hostile
// bytes are ("\x32" for a 2). GBK's second bytes are never digits, "-", CR or LF: the bytes are read as they
// are. The body is the part of entries from the offset from to its end.
void EscapeStampsAfterLineBreaks(std::string& entries, std::size_t from) {
    static constexpr char Hex[] = "0123456789abcdef";
    const auto beginsLikeStamp = [&entries](std::size_t at) {
        static constexpr std::string_view Form = "0000-00-00";
        if (entries.size() - at < Form.size()) {
            return false;
        }
        for (std::size_t i = 0; i < Form.size(); ++i) {
            if (Form[i] == '0' ? !IsDigit(entries[at + i]) : entries[at + i] != Form[i]) {
                return false;
            }
        }
        return true;
    };
    // The next CR and the next LF, each searched for again only once passed, so the scan stays linear.
    const auto next = [&entries](char c, std::size_t at) {
        const void* found = std::memchr(entries.data() + at, c, entries.size() - at);
        return found == nullptr ? std::string::npos
                                : static_cast<std::size_t>(static_cast<const char*>(found) - entries.data());
    };
    std::size_t cr = next('\r', from);
    std::size_t lf = next('\n', from);
    while (cr != std::string::npos || lf != std::string::npos) {
        const std::size_t at = std::min(cr, lf);
        if (beginsLikeStamp(at + 1)) {
            const auto byte = static_cast<unsigned char>(entries[at + 1]);
            const char escape[] = {'\\', 'x', Hex[byte >> 4], Hex[byte & 0xf]};
            entries.replace(at + 1, 1, escape, sizeof escape);
            // The escape holds no CR or LF: a later one has moved by the bytes it added.
            cr = cr == at || cr == std::string::npos ? cr : cr + sizeof escape - 1;
            lf = lf == at || lf == std::string::npos ? lf : lf + sizeof escape - 1;
        }
        if (cr == at) {
            cr = next('\r', at + 1);
        }
        if (lf == at) {
            lf = next('\n', at + 1);
        }
    }
}

// "400天", "1小时30分", "1分5秒".
std::string SpanText(int64_t milliseconds) {
    // Rounded to whole seconds, and zero parts are left out: 5,400,000 ms is 5400 s, so 0 days, 1
    // hour, 30 minutes, 0 seconds. Under half a second the text is empty.
    const int64_t seconds = (std::llabs(milliseconds) + 500) / 1000;
    const int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
    const char* const units[] = {"天", "小时", "分", "秒"};
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        if (parts[i] != 0) {
            text += std::to_string(parts[i]) + units[i];
        }
    }
    return text;
}

} // namespace

// The empty folder marks a log with one fixed file: StampLocked then never changes the file, and
// SetKeepDays does nothing.
TLogFile::TLogFile(std::string fileName) : TLogFile(std::string(), std::move(fileName)) {}

// currentFile_ is copied from FileName and wallOffsetMs_ is read through offsetClock_, so the
// class must declare each pair in that order. The offset taken here is the base for the first
// clock comparison.
TLogFile::TLogFile(std::string folder, std::string fileName)
    : FileName(std::move(fileName)), folder_(std::move(folder)), currentFile_(FileName),
      offsetClock_(&Clock()), wallOffsetMs_(offsetClock_->WallOffsetMs()) {}

TLogFile::~TLogFile() = default;

// The name and day_ come from one reading of the clock, so midnight cannot fall between them. The
// folder is put before the name as it stands and so must end in its separator.
std::unique_ptr<TLogFile> TLogFile::Daily(std::string folder) {
    const TDateTime now = Clock().Now();
    std::string fileName = LogFileNameFor(folder, now);
    std::unique_ptr<TLogFile> log(new TLogFile(std::move(folder), std::move(fileName)));
    log->day_ = FormatDateTime("yyyymmdd", now);
    return log;
}

bool TLog::Write(std::string_view text) const {
    if (file_ == nullptr) {
        return false;
    }
    file_->WriteLog(text);
    return true;
}

void TLog::Write(std::initializer_list<std::string_view> texts) const {
    if (file_ != nullptr) {
        file_->WriteLog(texts);
    }
}

void TLog::WriteAndReport(std::string_view text, TReportLevel level) const {
    if (file_ != nullptr) {
        file_->WriteLogAndReport(text, level);
    } else {
        ReportOnStandardError(text, level);
    }
}

bool Log(std::string_view text) {
    return TLog(LogFile).Write(text);
}

void Log(std::initializer_list<std::string_view> texts) {
    TLog(LogFile).Write(texts);
}

void LogAndReport(std::string_view text, TReportLevel level) {
    TLog(LogFile).WriteAndReport(text, level);
}

// The level's number goes out unchanged, so the values of TReportLevel must be the journal's own
// priority numbers.
std::string JournalLevelPrefix(TReportLevel level) {
    if (!StandardErrorIsJournal()) {
        return std::string();
    }
    return "<" + std::to_string(static_cast<int>(level)) + ">";
}

void ReportOnStandardError(std::string_view text, TReportLevel level) {
    // The journal reads a level at the start of each line, so the text must not start another.
    std::string line = JournalLevelPrefix(level) + "ostrel-doorlock: ";
    // Measured after the prefix, so that only the caller's text has its line breaks replaced. The
    // line then goes out in a single call, which keeps other threads' output from landing inside
    // it.
    const std::size_t start = line.size();
    line += text;
    std::replace_if(
        line.begin() + static_cast<std::ptrdiff_t>(start), line.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void TLogFile::WriteLog(std::string_view text) {
    WriteEntries({text}, nullptr);
}

void TLogFile::WriteLog(std::initializer_list<std::string_view> texts) {
    WriteEntries(texts, nullptr);
}

void TLogFile::WriteLogAndReport(std::string_view text, TReportLevel level) {
    WriteEntries({text}, &level);
}

void TLogFile::WriteEntries(std::initializer_list<std::string_view> texts, const TReportLevel* report) {
    // Every entry goes into one buffer behind a gap of the stamp's width, filled once the stamp is taken
    // under the lock.
    std::size_t size = 0;
    for (const std::string_view text : texts) {
        size += StampWidth + text.size() + 2;
    }
    std::string entries;
    entries.reserve(size);
    std::array<std::size_t, 4> fewEnds{};
    std::vector<std::size_t> moreEnds(texts.size() > fewEnds.size() ? texts.size() : 0);
    const std::span<std::size_t> ends = moreEnds.empty() ? std::span<std::size_t>(fewEnds).first(texts.size())
                                                         : std::span<std::size_t>(moreEnds);
    std::size_t entry = 0;
    for (const std::string_view text : texts) {
        if (report != nullptr) {
            ReportOnStandardError(text, *report);
        } else if (EchoToStandardError.load()) {
            ReportOnStandardError(text, TReportLevel::Info);
        }
        entries.append(StampWidth, ' ');
        const std::size_t body = entries.size();
        AppendUtf8AsGbk(entries, text);
        EscapeStampsAfterLineBreaks(entries, body);
        entries += "\r\n";
        ends[entry++] = entries.size();
    }
    std::lock_guard lock(mutex_);
    const TClock& clock = Clock();
    const TDateTime now = clock.Now();
    const bool newDay = StampLocked(now);
    NoteClockStepLocked(clock, now);
    if (newDay && keepDays_ > 0) {
        RemoveOldFilesLocked(now);
    }
    if (stamp_.size() == StampWidth) {
        std::size_t start = 0;
        for (const std::size_t end : ends) {
            std::memcpy(entries.data() + start, stamp_.data(), StampWidth);
            start = end;
        }
        AppendLocked(entries, ends, now);
        return;
    }
    // A stamp of another width (a year of more than four digits): the entries are laid out again around it.
    std::string stamped;
    std::size_t start = 0;
    for (std::size_t& end : ends) {
        stamped += stamp_;
        stamped.append(entries, start + StampWidth, end - start - StampWidth);
        start = end;
        end = stamped.size();
    }
    AppendLocked(stamped, ends, now);
}

void TLogFile::SetKeepDays(int32_t days) {
    if (folder_.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    keepDays_ = days > 0 ? days : 0;
    const TDateTime now = Clock().Now();
    // Called for the stamp alone, which the removal's entries need even when nothing has been
    // logged yet; the cleaning below runs whatever it returns.
    StampLocked(now);
    if (keepDays_ > 0) {
        RemoveOldFilesLocked(now);
    }
}

std::string TLogFile::CurrentFileName() const {
    std::lock_guard lock(mutex_);
    return currentFile_;
}

// Returns true only when the entry belongs in another day's file. Formatting happens once per
// second; any different second counts, so a clock set back gets a fresh stamp too.
bool TLogFile::StampLocked(TDateTime now) {
    const int64_t second = Milliseconds(now) / 1000;
    if (second == stampSecond_) {
        return false;
    }
    stamp_ = FormatDateTime("yyyy-mm-dd hh:nn:ss ", now);
    stampSecond_ = second;
    // Cut from the stamp itself, so file and stamp cannot disagree on the day: "2024-03-05 ..."
    // gives "20240305".
    std::string day = stamp_.substr(0, 4) + stamp_.substr(5, 2) + stamp_.substr(8, 2);
    if (folder_.empty() || day == day_) {
        return false;
    }
    // Midnight has passed (or the clock was set to another day): the entry goes into that day's file.
    day_ = std::move(day);
    currentFile_ = folder_ + day_ + ".LOG";
    return true;
}

void TLogFile::NoteClockStepLocked(const TClock& clock, TDateTime now) {
    const int64_t offset = clock.WallOffsetMs();
    if (&clock != offsetClock_) { // another clock put in (tests do): nothing to compare with
        offsetClock_ = &clock;
        wallOffsetMs_ = offset;
        return;
    }
    const int64_t step = offset - wallOffsetMs_;
    // The base is left alone here, so small shifts add up: ten of 7 seconds are noted once their
    // sum passes 60 seconds.
    if (std::llabs(step) <= ClockStepLimitMs) {
        return;
    }
    wallOffsetMs_ = offset;
    // With the clock at 12:00 and a step of +3,600,000 ms, the expected time is 1/24 day earlier,
    // 11:00.
    const TDateTime expected = now - static_cast<double>(step) / MillisecondsPerDay;
    const std::string text = "系统时钟跳变，" + std::string(step > 0 ? "快了" : "慢了") + SpanText(step) +
                             "：按运行时长此刻应为" + FormatDateTime("yyyy-mm-dd hh:nn:ss", expected) +
                             "，系统时钟却为" + FormatDateTime("yyyy-mm-dd hh:nn:ss", now) +
                             "；日志和房卡上的时间都取自系统时钟，请检查系统时钟";
    // WriteLog would take the lock again, so the entry goes in through the Locked path.
    AppendEntryLocked(Utf8ToGbk(text), now);
    ReportOnStandardError(text, TReportLevel::Warning);
}

void TLogFile::AppendLocked(const std::string& entries, std::span<const std::size_t> ends, TDateTime now) {
    if (file_ == nullptr || file_->Path() != currentFile_) {
        file_ = std::make_unique<TWatchedAppendingFile>(currentFile_);
        // Without the folder, the name has the form that RemoveOldLogFiles compares, which spares
        // the files written in this run.
        std::string name = currentFile_.substr(folder_.size());
        if (!folder_.empty() &&
            std::find(writtenFiles_.begin(), writtenFiles_.end(), name) == writtenFiles_.end()) {
            writtenFiles_.push_back(std::move(name));
        }
    }
    TWatchedAppendingFile* const file = file_.get();
    std::string block;
    // A part of an entry left by a failed write gets its line end, so every line still begins with a stamp.
    if (lineCut_) {
        block += "\r\n";
    }
    // The block is an optional line end up to cutEnd, an optional loss notice up to start, then
    // the entries. These two borders show below how far a failed write got.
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
        // With start 0, ends 27 and 56 and 30 bytes out, the first entry is saved, one is lost and
        // the line is cut.
        if (start + end <= out) {
            --lost;
            atLineEnd = atLineEnd || start + end == out;
        }
    }
    // Must come before NoteLossLocked adds the new losses, or they would be wiped as already told.
    if (out >= start && start > cutEnd) {
        lostSinceWritten_ = 0;
    }
    // If nothing got out, the file ends as it did before, so the earlier state of lineCut_ still
    // holds.
    if (out > 0) {
        lineCut_ = !atLineEnd;
    }
    NoteLossLocked(file->Error(), lost, now);
}

// The body must be GBK already and free of stamp-like lines, since it skips the conversion and
// escaping in WriteEntries.
void TLogFile::AppendEntryLocked(const std::string& body, TDateTime now) {
    const std::string entry = stamp_ + body + "\r\n";
    const std::size_t end = entry.size();
    AppendLocked(entry, {&end, 1}, now);
}

void TLogFile::NoteLossLocked(int error, std::size_t lost, TDateTime now) {
    lostSinceWritten_ += lost;
    lostSinceReport_ += lost;
    const int64_t sinceReport = Milliseconds(now) - Milliseconds(lastReport_);
    // A negative interval means the clock was set back; reporting then avoids silence until it
    // catches up. If every write fails, losses at 12:00:00, 12:00:20, 12:00:40 and 12:01:00 give
    // two reports, of 1 and of 3.
    if (lastReport_ != 0 && sinceReport >= 0 && sinceReport < ReportIntervalMs) {
        return;
    }
    // Nobody may ever read a log that cannot be written: the service's journal gets the loss.
    ReportOnStandardError("无法写入日志文件 " + currentFile_ + ": " + std::strerror(error) +
                              "，最近一分钟内丢失" + std::to_string(lostSinceReport_) + "条日志",
                          TReportLevel::Error);
    lastReport_ = now;
    lostSinceReport_ = 0;
}

void TLogFile::RemoveOldFilesLocked(TDateTime now) {
    const TLogRemoval removal = RemoveOldLogFiles(folder_, now, keepDays_, writtenFiles_);
    if (!removal.Held.empty()) {
        AppendEntryLocked(Utf8ToGbk("今天(" + FormatDateTime("yyyy-mm-dd", now) + ")比此前最新的日志文件" +
                                    removal.Held + "晚" + std::to_string(removal.HeldDays) +
                                    "天，可能是系统时钟被调快了或服务器停了几天：今天不按 LogKeepDays=" +
                                    std::to_string(keepDays_) + " 删除旧日志文件"),
                          now);
    }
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

// StampLocked builds the same form and RemoveOldLogFiles recognises files by it, so the three must
// change together.
std::string LogFileNameFor(const std::string& folder, double startTime) {
    return folder + FormatDateTime("yyyymmdd", startTime) + ".LOG";
}

TLogRemoval RemoveOldLogFiles(const std::string& folder, TDateTime now, int32_t keepDays,
                              const std::vector<std::string>& kept) {
    namespace fs = std::filesystem;
    TLogRemoval result;
    if (keepDays <= 0) {
        return result;
    }
    const double today = std::floor(now);
    struct TDailyFile {
        fs::path Path;
        std::string Name;
        double Day;
    };
    std::vector<TDailyFile> files;
    std::error_code error;
    for (fs::directory_iterator it(folder.empty() ? "." : folder, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.size() != 12 || name.compare(8, 4, ".LOG") != 0 ||
            name.find_first_not_of("0123456789") != 8) {
            continue;
        }
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) {
            continue;
        }
        try {
            const TDateTime day = EncodeDateTime(std::stoi(name.substr(0, 4)), std::stoi(name.substr(4, 2)),
                                                 std::stoi(name.substr(6, 2)));
            files.push_back({it->path(), std::move(name), day});
        } catch (const EConvertError&) {
        }
    }
    // The newest file before today tells whether the days can be counted: today's may have been begun
    // after the clock was set, and one dated after today shows only that the clock was ahead once. Counted,
    // they run from today's file, the newest.
    const TDailyFile* newest = nullptr;
    for (const TDailyFile& file : files) {
        if (file.Day < today && (newest == nullptr || file.Day > newest->Day)) {
            newest = &file;
        }
    }
    if (newest == nullptr) {
        return result; // every file is today's or later: none is old
    }
    if (today - newest->Day > 1) {
        result.Held = newest->Name;
        result.HeldDays = static_cast<int32_t>(today - newest->Day);
        return result;
    }
    for (const TDailyFile& file : files) {
        if (today - file.Day < keepDays || std::find(kept.begin(), kept.end(), file.Name) != kept.end()) {
            continue;
        }
        std::error_code removeError;
        if (fs::remove(file.Path, removeError)) {
            result.Removed.push_back(file.Name);
        } else if (removeError) {
            result.Failed.push_back(file.Path.string() + ": " + ErrorCodeText(removeError));
        }
    }
    std::sort(result.Removed.begin(), result.Removed.end());
    return result;
}
