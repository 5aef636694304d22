#include "RecordStoreSupport.h"
#include "StoreBenchmarks.h"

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
    TSqliteBench() {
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
        MakeRecordStore(path);
        Start(folder_, std::make_unique<TDoorlockRecordManager>(path));
    }
    ~TSqliteBench() {
        Stop();
        std::error_code ignored;
        if (std::getenv("DOORLOCK_BENCH_KEEP") == nullptr) {
            std::filesystem::remove_all(folder_, ignored);
        }
    }

private:
    std::filesystem::path folder_;
};

DOORLOCK_STORE_BENCHMARKS(TSqliteBench);

// An operation while Client.mdb is missing: the open is tried again each time and the failure logged.
void BM_OperationWithoutDatabase(benchmark::State& state) {
    TSqliteBench bench;
    TDoorlockRecordManager missing("/nonexistent/Client.mdb");
    for (auto _ : state) {
        benchmark::DoNotOptimize(missing.LookUpLastCheckInTime("000101"));
    }
}
BENCHMARK(BM_OperationWithoutDatabase)->Unit(benchmark::kMicrosecond);

} // namespace
