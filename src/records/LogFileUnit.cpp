#include "records/LogFileUnit.h"

#include "common/DateTimeUnit.h"
#include "common/Platform.h"
#include "common/TextUnit.h"

#include <algorithm>
#include <cstdio>

TLogFile* LogFile = nullptr;

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

void TLogFile::WriteLog(std::string_view text) {
    if (EchoToStandardError.load()) {
        std::string line(text);
        std::replace_if(
            line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        std::fprintf(stderr, "ostrel-doorlock: %s\n", line.c_str());
    }
    const std::string body = Utf8ToGbk(text);
    // Opened and closed per entry, so other programs may read, move or delete the file between entries;
    // both outside the lock, which only orders the stamps and the writes.
    TAppendingFile file(FileName);
    std::lock_guard lock(mutex_);
    file.Write(StampLocked(std::time(nullptr)) + body + "\r\n");
}

const std::string& TLogFile::StampLocked(std::time_t second) {
    if (second != stampSecond_) {
        stamp_ = FormatDateTime("yyyy-mm-dd hh:nn:ss ", LocalDateTime(second));
        stampSecond_ = second;
    }
    return stamp_;
}

std::string LogFileNameFor(const std::string& folder, double startTime) {
    return folder + FormatDateTime("yyyymmdd", startTime) + ".LOG";
}
