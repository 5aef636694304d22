#pragma once

// The record store's operations, measured the same way on every engine. A benchmark's TBench makes a fresh
// store in its constructor, calls Start, and calls Stop in its destructor.

#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

class TStoreBench {
public:
    TDoorlockRecordManager& Store() { return *store_; }
    // Failures are logged, not raised: a run that logged one after this mark measured nothing.
    void MarkLog() { mark_ = LogSize(); }
    bool Failed() const { return LogSize() != mark_; }
    // The log the store writes to, for another store of the same benchmark.
    TLog Log() const { return TLog(log_.get()); }

protected:
    // Makes a log in the folder, then the store over it with make, and opens the store.
    template <class TMake> void Start(const std::filesystem::path& folder, TMake make) {
        log_ = std::make_unique<TLogFile>((folder / "bench.LOG").string());
        store_ = make(Log());
        store_->Open();
    }
    void Stop() { store_.reset(); }

private:
    std::uintmax_t LogSize() const {
        std::error_code missing;
        const std::uintmax_t size = std::filesystem::file_size(log_->FileName, missing);
        return missing ? 0 : size;
    }

    std::unique_ptr<TLogFile> log_;
    std::unique_ptr<TDoorlockRecordManager> store_;
    std::uintmax_t mark_ = 0;
};

// One durable issue record: the insert and its synced commit.
template <class TBench> void BM_AddIssueCardRecord(benchmark::State& state) {
    TBench bench;
    bench.MarkLog();
    int64_t n = 0;
    for (auto _ : state) {
        bench.Store().Write({TJournalEntry::IssueCard(
            {"R001", std::to_string(++n), "000101", 1, 46000.5, 46000.5, 46002.5, false, "Guest", 46000.5})});
    }
    if (bench.Failed()) {
        state.SkipWithError("the store logged a failure");
    }
}

// A copy card's lookup of its room.
template <class TBench> void BM_GetLastCheckInTime(benchmark::State& state) {
    TBench bench;
    bench.Store().Write({TJournalEntry::Room(TJournalEntry::TKind::AddRoom, "000101", 46000.5)});
    // The writer names the new room in the log as it stores it: that line is no failure.
    bench.Store().WaitUntilStored(std::chrono::seconds(10));
    bench.MarkLog();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.Store().LookUpLastCheckInTime("000101"));
    }
    if (bench.Failed()) {
        state.SkipWithError("the store logged a failure");
    }
}

// A new card's room update.
template <class TBench> void BM_UpdateLastCheckInTime(benchmark::State& state) {
    TBench bench;
    bench.Store().Write({TJournalEntry::Room(TJournalEntry::TKind::AddRoom, "000101", 46000.5)});
    // The writer names the new room in the log as it stores it: that line is no failure.
    bench.Store().WaitUntilStored(std::chrono::seconds(10));
    bench.MarkLog();
    double t = 46000.5;
    for (auto _ : state) {
        bench.Store().Write({TJournalEntry::Room(TJournalEntry::TKind::UpdateRoom, "000101", t += 0.001)});
    }
    if (bench.Failed()) {
        state.SkipWithError("the store logged a failure");
    }
}

// The three above for one engine's TBench.
#define DOORLOCK_STORE_BENCHMARKS(TBench)                                                                    \
    BENCHMARK_TEMPLATE(BM_AddIssueCardRecord, TBench)->Unit(benchmark::kMicrosecond);                        \
    BENCHMARK_TEMPLATE(BM_GetLastCheckInTime, TBench)->Unit(benchmark::kMicrosecond);                        \
    BENCHMARK_TEMPLATE(BM_UpdateLastCheckInTime, TBench)->Unit(benchmark::kMicrosecond)
