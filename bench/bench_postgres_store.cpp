// The record store's operations on a PostgreSQL server, to set beside bench_record_store (Client.mdb): a
// server of the benchmark's own on this machine, reached through a Unix socket, every commit synced.

#include "PostgresServer.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "records/PostgresDoorlockStoreUnit.h"
#include "TempFolder.h"

#include <benchmark/benchmark.h>

namespace {

// One server for the whole run, a fresh database for each benchmark.
TPostgresServer& Server() {
    static TPostgresServer server(true);
    return server;
}

class TBenchStore {
public:
    TBenchStore() : log_(folder_.Folder() + "bench.LOG") {
        static int count = 0;
        const std::string database = "bench_" + std::to_string(++count);
        Server().CreateDatabase(database);
        Server().Exec(database,
                      ReadFileBytes(std::filesystem::path(DOORLOCK_SCHEMA_DIR) / "Client.postgresql.sql"));
        LogFile = &log_;
        store_ = std::make_unique<TDoorlockRecordManager>(
            "Client.mdb", std::make_unique<TPostgresDoorlockStore>(Server().ConnectionString(database)));
        store_->Open();
    }
    ~TBenchStore() {
        store_.reset();
        LogFile = nullptr;
    }
    TDoorlockRecordManager& Store() { return *store_; }
    // Failures are logged, not raised: a run that logged one after its set-up measured nothing.
    void MarkLog() { mark_ = LogSize(); }
    bool Failed() const { return LogSize() != mark_; }

private:
    std::uintmax_t LogSize() const {
        std::error_code missing;
        const std::uintmax_t size = std::filesystem::file_size(log_.FileName, missing);
        return missing ? 0 : size;
    }

    std::uintmax_t mark_ = 0;
    TTempFolder folder_;
    TLogFile log_;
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
    if (bench.Failed()) {
        state.SkipWithError("the store logged a failure");
    }
}
BENCHMARK(BM_AddIssueCardRecord)->Unit(benchmark::kMicrosecond);

// A copy card's lookup of its room.
void BM_GetLastCheckInTime(benchmark::State& state) {
    TBenchStore bench;
    bench.Store().AddRoom("000101", 46000.5);
    bench.MarkLog();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.Store().GetLastCheckInTime("000101"));
    }
    if (bench.Failed()) {
        state.SkipWithError("the store logged a failure");
    }
}
BENCHMARK(BM_GetLastCheckInTime)->Unit(benchmark::kMicrosecond);

// A new card's room update.
void BM_UpdateLastCheckInTime(benchmark::State& state) {
    TBenchStore bench;
    bench.Store().AddRoom("000101", 46000.5);
    bench.MarkLog();
    double t = 46000.5;
    for (auto _ : state) {
        bench.Store().UpdateLastCheckInTime("000101", t += 0.001);
    }
    if (bench.Failed()) {
        state.SkipWithError("the store logged a failure");
    }
}
BENCHMARK(BM_UpdateLastCheckInTime)->Unit(benchmark::kMicrosecond);

// An operation while no server answers at the socket: one connection attempt, refused, and the failure
// logged.
void BM_OperationWithoutServer(benchmark::State& state) {
    TBenchStore bench;
    TDoorlockRecordManager missing(
        "Client.mdb", std::make_unique<TPostgresDoorlockStore>("host=/nonexistent port=5432 dbname=x"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(missing.GetLastCheckInTime("000101"));
    }
}
BENCHMARK(BM_OperationWithoutServer)->Unit(benchmark::kMicrosecond);

} // namespace
