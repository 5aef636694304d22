#include "RecordStoreSupport.h"
#include "StoreBenchmarks.h"
#include "TempFolder.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// A record store made from the schema in a fresh folder under the system's temporary folder (or under
// DOORLOCK_BENCH_DIR, to measure another disk).
class TSqliteBench : public TStoreBench {
public:
    TSqliteBench() : folder_(TTempFolder::BaseFrom("DOORLOCK_BENCH_DIR"), "doorlock-bench") {
        const std::string path = (folder_.Path() / "Client.mdb").string();
        MakeRecordStore(path);
        Start(folder_.Path(), [&](TLog log) { return std::make_unique<TDoorlockRecordManager>(path, log); });
    }
    ~TSqliteBench() {
        Stop();
        if (std::getenv("DOORLOCK_BENCH_KEEP") != nullptr) {
            folder_.Keep();
        }
    }

private:
    TTempFolder folder_;
};

DOORLOCK_STORE_BENCHMARKS(TSqliteBench);

// An operation while Client.mdb is missing: the open is tried again each time and the failure logged.
void BM_OperationWithoutDatabase(benchmark::State& state) {
    TSqliteBench bench;
    TDoorlockRecordManager missing("/nonexistent/Client.mdb", bench.Log());
    for (auto _ : state) {
        benchmark::DoNotOptimize(missing.LookUpLastCheckInTime("000101"));
    }
}
BENCHMARK(BM_OperationWithoutDatabase)->Unit(benchmark::kMicrosecond);

} // namespace
