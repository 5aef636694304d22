#include "records/LogFileUnit.h"

#include "common/DateTimeUnit.h"
#include "common/Platform.h"
#include "common/TextUnit.h"

TLogFile* LogFile = nullptr;

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

void TLogFile::WriteLog(std::string_view text) {
    const std::string body = Utf8ToGbk(text);

    std::lock_guard lock(mutex_);
    // Stamped under the lock so that the entries' times follow their order in the file.
    const std::string bytes = FormatDateTime("yyyy-mm-dd hh:nn:ss ", Now()) + body + "\r\n";
    // Opened and closed per entry, so other programs may read, move or delete the file between entries.
    AppendToFile(FileName, bytes);
}

std::string LogFileNameFor(const std::string& folder, double startTime) {
    return folder + FormatDateTime("yyyymmdd", startTime) + ".LOG";
}
