// The record store's operations on a PostgreSQL server, to set beside bench_record_store (Client.mdb): a
// server of the benchmark's own on this machine, reached through a Unix socket, every commit synced.

#include "PostgresServer.h"
#include "records/PostgresDoorlockStoreUnit.h"
#include "StoreBenchmarks.h"
#include "TempFolder.h"

namespace {

// One server for the whole run, a fresh database for each benchmark.
TPostgresServer& Server() {
    static TPostgresServer server(true);
    return server;
}

class TPostgresBench : public TStoreBench {
public:
    TPostgresBench() {
        static int count = 0;
        const std::string database = "bench_" + std::to_string(++count);
        Server().CreateDatabase(database);
        Server().Exec(database,
                      ReadFileBytes(std::filesystem::path(DOORLOCK_SCHEMA_DIR) / "Client.postgresql.sql"));
        Start(folder_.Path(), [&](TLog log) {
            return std::make_unique<TDoorlockRecordManager>(
                "Client.mdb", std::make_unique<TPostgresDoorlockStore>(Server().ConnectionString(database)),
                log);
        });
    }
    ~TPostgresBench() { Stop(); }

private:
    TTempFolder folder_;
};

DOORLOCK_STORE_BENCHMARKS(TPostgresBench);

// An operation while no server answers at the socket: one connection attempt, refused, and the failure
// logged.
void BM_OperationWithoutServer(benchmark::State& state) {
    TPostgresBench bench;
    TDoorlockRecordManager missing(
        "Client.mdb", std::make_unique<TPostgresDoorlockStore>("host=/nonexistent port=5432 dbname=x"),
        bench.Log());
    for (auto _ : state) {
        benchmark::DoNotOptimize(missing.LookUpLastCheckInTime("000101"));
    }
}
BENCHMARK(BM_OperationWithoutServer)->Unit(benchmark::kMicrosecond);

} // namespace
