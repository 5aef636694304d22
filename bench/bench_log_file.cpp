// The cost of one daily-log entry: the log as it was (one file for the run, the stamp from time()) beside the
// log as it is (the file of the entry's own day, the stamp from the settable clock, outside text escaped).
// DOORLOCK_BENCH_DIR puts the files on another disk.

#include "common/DateTimeUnit.h"
#include "common/TextUnit.h"
#include "records/LogFileUnit.h"
#include "TempFolder.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// A request as the handler logs it: the common case holds no control character at all.
const std::string CleanRequest =
    "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>R1</RegisterId><BuildingCode>01</BuildingCode>"
    "<FloorCode>02</FloorCode><RoomCode>03</RoomCode><GuestName>王五</GuestName><CheckInDate>2026-12-15"
    "</CheckInDate><CheckInTime>14:00:00</CheckInTime><CheckOutDate>2026-12-20</CheckOutDate><CheckOutTime>"
    "12:00:00</CheckOutTime><IsCopy>0</IsCopy></DoorRequest>";
const std::string HostileRequest = CleanRequest + "\r\n2026-12-16 09:00:00 房间(0808)发卡成功\x1b[2J";

// A folder of its own for each benchmark's log files, on the disk DOORLOCK_BENCH_DIR names if any.
class TBenchFolder {
public:
    TBenchFolder() : folder_(TTempFolder::BaseFrom("DOORLOCK_BENCH_DIR"), "doorlock-bench-log") {}
    std::string Path() const { return folder_.Folder(); }

private:
    TTempFolder folder_;
};

// The log as it was before entries followed the date: one file named at start-up and opened for each entry,
// the stamp from time() made once a second, no escaping.
class TFormerLog {
public:
    explicit TFormerLog(std::string fileName) : fileName_(std::move(fileName)) {}
    void WriteLog(std::string_view text) {
        const std::string body = Utf8ToGbk(text);
        // Opened for each entry, so that another program could move or delete the file between entries.
        const int file = open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        std::lock_guard lock(mutex_);
        const std::time_t second = std::time(nullptr);
        if (second != stampSecond_) {
            stamp_ = FormatDateTime("yyyy-mm-dd hh:nn:ss ", LocalDateTime(second));
            stampSecond_ = second;
        }
        const std::string entry = stamp_ + body + "\r\n";
        if (file >= 0) {
            benchmark::DoNotOptimize(write(file, entry.data(), entry.size()));
            close(file);
        }
    }

private:
    std::string fileName_;
    std::mutex mutex_;
    std::time_t stampSecond_ = -1;
    std::string stamp_;
};

void BM_LogEntryBefore(benchmark::State& state) {
    const TBenchFolder folder;
    TFormerLog log(folder.Path() + "former.LOG");
    for (auto _ : state) {
        log.WriteLog("收到消息: " + CleanRequest);
    }
}
BENCHMARK(BM_LogEntryBefore);

void BM_LogEntryNow(benchmark::State& state) {
    const TBenchFolder folder;
    const auto log = TLogFile::Daily(folder.Path());
    for (auto _ : state) {
        log->WriteLog("收到消息: " + EscapeForLog(CleanRequest));
    }
}
BENCHMARK(BM_LogEntryNow);

void BM_LogEntryNowHostileText(benchmark::State& state) {
    const TBenchFolder folder;
    const auto log = TLogFile::Daily(folder.Path());
    for (auto _ : state) {
        log->WriteLog("收到消息: " + EscapeForLog(HostileRequest));
    }
}
BENCHMARK(BM_LogEntryNowHostileText);

// A request's first two entries, as two writes and as one.
void BM_LogTwoEntriesApart(benchmark::State& state) {
    const TBenchFolder folder;
    const auto log = TLogFile::Daily(folder.Path());
    for (auto _ : state) {
        log->WriteLog("收到消息: " + EscapeForLog(CleanRequest));
        log->WriteLog("执行操作->");
    }
}
BENCHMARK(BM_LogTwoEntriesApart);

void BM_LogTwoEntriesTogether(benchmark::State& state) {
    const TBenchFolder folder;
    const auto log = TLogFile::Daily(folder.Path());
    for (auto _ : state) {
        log->WriteLog({"收到消息: " + EscapeForLog(CleanRequest), "执行操作->"});
    }
}
BENCHMARK(BM_LogTwoEntriesTogether);

// The escaping alone: a scan on the common path, a copy with escapes only when something needs one.
void BM_EscapeForLogClean(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(EscapeForLog(CleanRequest));
    }
}
BENCHMARK(BM_EscapeForLogClean);

void BM_EscapeForLogHostile(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(EscapeForLog(HostileRequest));
    }
}
BENCHMARK(BM_EscapeForLogHostile);

} // namespace
