// doorlock-records over a big hotel's history: 1,000,000 issue records of 1,000 rooms over three years, in
// Client.mdb and on a PostgreSQL server (started for the benchmark). Measures one room's cards newest first,
// as the query alone and as the whole tool run from start to exit; the aim is under 100 ms for each.
// DOORLOCK_BENCH_DIR puts Client.mdb on another disk.

#include "PostgresServer.h"
#include "RecordReaderUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"
#include "records/SqliteUnit.h"
#include "RecordsReportUnit.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <spawn.h>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>

namespace {

// The machine is shared: besides the mean, the fastest of the repetitions shows what the tool itself costs.
double Fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}
#define DOORLOCK_RECORDS_BENCHMARK(name)                                                                     \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", Fastest)

constexpr int Records = 1000000;
constexpr int Rooms = 1000;
// Every 90 seconds a card, round the rooms: each room has a thousand cards, one a day.
constexpr double Step = 90.0 / 86400;
const TDateTime FirstIssue = EncodeDateTime(2024, 1, 1, 8, 0, 0);
const std::string Room = "000500";

std::string RoomNo(int room) {
    char text[8];
    std::snprintf(text, sizeof text, "%06d", room);
    return text;
}

std::string Schema(const char* name) {
    std::ifstream in(std::filesystem::path(DOORLOCK_SCHEMA_DIR) / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A server's data folder with its Client.mdb filled once for every benchmark of the run.
class THotelHistory {
public:
    THotelHistory()
        : sqliteFolder_(TTempFolder::BaseFrom("DOORLOCK_BENCH_DIR"), "doorlock-bench"),
          SqliteFolder(sqliteFolder_.Path()) {
        FillSqlite((SqliteFolder / "Client.mdb").string());
        std::ofstream((SqliteFolder / "Option.ini").string(), std::ios::binary)
            << "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n";
    }

    // The server and its folder are made at the first PostgreSQL benchmark only.
    const std::filesystem::path& Postgres() {
        if (!server_) {
            server_ = std::make_unique<TPostgresServer>();
            server_->CreateDatabase("hotel");
            server_->Exec("hotel", Schema("Client.postgresql.sql"));
            server_->Exec(
                "hotel",
                "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) select 'REG-' || i, "
                "(100000 + i)::text, lpad((i % " +
                    std::to_string(Rooms) +
                    ")::text, 6, '0'), 1, t, t, t + interval '2 days', i % 3 <> 0, '张三', t from "
                    "(select i, timestamp '2024-01-01 08:00:00' + i * interval '90 seconds' as t from "
                    "generate_series(0, " +
                    std::to_string(Records - 1) + ") as i) as rows");
            // What autovacuum does after a big insert: the visibility map that lets a read use the index
            // alone.
            server_->Exec("hotel", "vacuum analyze T_IssueCardRecord");
            postgresFolder_ =
                std::make_unique<TTempFolder>(std::filesystem::temp_directory_path(), "doorlock-bench");
            PostgresFolder = postgresFolder_->Path();
            std::ofstream((PostgresFolder / "Option.ini").string(), std::ios::binary)
                << "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n[DoorlockDb]\r\nConnectionString="
                << server_->ConnectionString("hotel") << "\r\n";
        }
        return PostgresFolder;
    }
    std::string ConnectionString() const { return server_->ConnectionString("hotel"); }

private:
    TTempFolder sqliteFolder_;
    std::unique_ptr<TTempFolder> postgresFolder_;

public:
    const std::filesystem::path SqliteFolder;
    std::filesystem::path PostgresFolder;

private:
    static void FillSqlite(const std::string& path) {
        TSqliteConnection db;
        const auto check = [&](int result, int expected) {
            if (result != expected) {
                throw std::runtime_error("cannot fill " + path + ": " + db.ErrorMessage());
            }
        };
        check(db.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_OK);
        check(db.Exec(("PRAGMA journal_mode=WAL; BEGIN;" + Schema("Client.sqlite.sql")).c_str()), SQLITE_OK);
        TSqliteStatement insert;
        check(insert.Prepare(
                  db.Get(),
                  "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                  "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) values(?1, ?2, ?3, 1, ?4, "
                  "?4, ?5, ?6, '张三', ?4)"),
              SQLITE_OK);
        for (int i = 0; i < Records; ++i) {
            const TDateTime issued = FirstIssue + i * Step;
            insert.Reset();
            insert.BindText(1, "REG-" + std::to_string(i));
            insert.BindText(2, std::to_string(100000 + i));
            insert.BindText(3, RoomNo(i % Rooms));
            insert.BindText(4, DateTimeToStoreText(issued));
            insert.BindText(5, DateTimeToStoreText(issued + 2));
            insert.BindInt(6, i % 3 != 0);
            check(insert.Step(), SQLITE_DONE);
        }
        insert.Finalize();
        check(db.Exec("COMMIT; ANALYZE;"), SQLITE_OK);
    }

    std::unique_ptr<TPostgresServer> server_;
};

THotelHistory& History() {
    static THotelHistory history;
    return history;
}

// One room's cards through the tool's own reader, from opening the store to the last row.
void RoomQuery(benchmark::State& state, const std::function<std::unique_ptr<TRecordReader>()>& open) {
    size_t rows = 0;
    for (auto _ : state) {
        const std::unique_ptr<TRecordReader> store = open();
        TRecordsReport report(*store, {});
        TCardFilter filter;
        filter.RoomNo = Room;
        rows = 0;
        report.ForEachCard(filter, [&](const TCardRecord& record) {
            benchmark::DoNotOptimize(record.CardNo.data());
            ++rows;
        });
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_RoomQuerySqlite(benchmark::State& state) {
    const std::string path = (History().SqliteFolder / "Client.mdb").string();
    RoomQuery(state, [&] { return OpenSqliteReader(path); });
}
DOORLOCK_RECORDS_BENCHMARK(BM_RoomQuerySqlite);

void BM_RoomQueryPostgres(benchmark::State& state) {
    History().Postgres();
    const std::string connection = History().ConnectionString();
    RoomQuery(state, [&] { return OpenPostgresReader(connection); });
}
DOORLOCK_RECORDS_BENCHMARK(BM_RoomQueryPostgres);

// The whole tool: start, read Option.ini, open the store, the query, a CSV on standard output, exit.
void RoomProcess(benchmark::State& state, const std::filesystem::path& folder) {
    const std::string program = std::string(DOORLOCK_BIN_DIR) + "/doorlock-records";
    std::vector<std::string> strings = {program,  "--folder", folder.string(), "cards",
                                        "--room", Room,       "--csv"};
    std::vector<char*> argv;
    for (std::string& text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start doorlock-records");
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("doorlock-records failed");
            break;
        }
    }
}

void BM_RoomProcessSqlite(benchmark::State& state) {
    RoomProcess(state, History().SqliteFolder);
}
DOORLOCK_RECORDS_BENCHMARK(BM_RoomProcessSqlite);

void BM_RoomProcessPostgres(benchmark::State& state) {
    RoomProcess(state, History().Postgres());
}
DOORLOCK_RECORDS_BENCHMARK(BM_RoomProcessPostgres);

} // namespace
