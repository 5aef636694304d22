#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

namespace {

// A record store made from the schema in a fresh folder under the system's temporary folder (or under
// DOORLOCK_BENCH_DIR, to measure another disk).
class TBenchStore {
public:
    TBenchStore() {
        const char* base = std::getenv("DOORLOCK_BENCH_DIR");
        std::string pattern =
            (std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path().string()) /
             "doorlock-bench-XXXXXX")
                .string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        folder_ = pattern;
        const std::string path = (folder_ / "Client.mdb").string();
        std::ifstream in(std::filesystem::path(DOORLOCK_SCHEMA_DIR) / "Client.sqlite.sql");
        const std::string schema((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        log_ = std::make_unique<TLogFile>((folder_ / "bench.LOG").string());
        LogFile = log_.get();
        store_ = std::make_unique<TDoorlockRecordManager>(path);
        store_->Open();
    }
    ~TBenchStore() {
        store_.reset();
        LogFile = nullptr;
        std::error_code ignored;
        if (std::getenv("DOORLOCK_BENCH_KEEP") == nullptr) {
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    TDoorlockRecordManager& Store() { return *store_; }
    std::uintmax_t LogSize() const {
        std::error_code missing;
        const std::uintmax_t size = std::filesystem::file_size(folder_ / "bench.LOG", missing);
        return missing ? 0 : size;
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<TLogFile> log_;
    std::unique_ptr<TDoorlockRecordManager> store_;
};

// One durable issue record: the insert and its synced commit.
void BM_AddIssueCardRecord(benchmark::State& state) {
    TBenchStore bench;
    int64_t n = 0;
    for (auto _ : state) {
        bench.Store().AddIssueCardRecord("R001", std::to_string(++n), "000101", 1, 46000.5, 46000.5, 46002.5,
                                         false, "Guest", 46000.5);
    }
    if (bench.LogSize() != 0) {
        state.SkipWithError("the store logged a failure");
    }
}
BENCHMARK(BM_AddIssueCardRecord)->Unit(benchmark::kMicrosecond);

// A copy card's lookup of its room.
void BM_GetLastCheckInTime(benchmark::State& state) {
    TBenchStore bench;
    bench.Store().AddRoom("000101", 46000.5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.Store().GetLastCheckInTime("000101"));
    }
}
BENCHMARK(BM_GetLastCheckInTime)->Unit(benchmark::kMicrosecond);

// A new card's room update.
void BM_UpdateLastCheckInTime(benchmark::State& state) {
    TBenchStore bench;
    bench.Store().AddRoom("000101", 46000.5);
    double t = 46000.5;
    for (auto _ : state) {
        bench.Store().UpdateLastCheckInTime("000101", t += 0.001);
    }
}
BENCHMARK(BM_UpdateLastCheckInTime)->Unit(benchmark::kMicrosecond);

// An operation while Client.mdb is missing: the open is tried again each time and the failure logged.
void BM_OperationWithoutDatabase(benchmark::State& state) {
    TBenchStore bench;
    TDoorlockRecordManager missing("/nonexistent/Client.mdb");
    for (auto _ : state) {
        benchmark::DoNotOptimize(missing.GetLastCheckInTime("000101"));
    }
}
BENCHMARK(BM_OperationWithoutDatabase)->Unit(benchmark::kMicrosecond);

} // namespace
