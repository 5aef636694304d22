// The server's store: its engine for the record store's cases, and what only it has (connection strings, a
// server that goes away and comes back, locks), against a PostgreSQL server the test starts itself.

#include "DoorlockStoreCases.h"
#include "PostgresServer.h"
#include "RecordManagerSupport.h"
#include "records/PostgresDoorlockStoreUnit.h"
#include "records/RecordJournalUnit.h"
#include "RecordStoreSupport.h"
#include "WaitUntil.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using TKind = TJournalEntry::TKind;

// One server for the whole run; a database of its own for each test.
TPostgresServer& SharedServer() {
    static TPostgresServer server;
    return server;
}

class TPostgresEngine : public TEngine {
public:
    TPostgresEngine() {
        static int count = 0;
        database_ = "store_" + std::to_string(++count);
        SharedServer().CreateDatabase(database_);
        SharedServer().Exec(database_, StoreSchema("postgresql"));
    }
    std::string Name() const override { return "postgresql"; }
    std::unique_ptr<TDoorlockRecordManager> MakeManager(TLog log) override {
        return std::make_unique<TDoorlockRecordManager>(
            folder_.Folder() + "Client.mdb",
            std::make_unique<TPostgresDoorlockStore>(SharedServer().ConnectionString(database_)), log);
    }
    std::unique_ptr<TDoorlockRecordManager> MakeUnreachable(TLog log) override {
        // A socket folder where no server listens.
        return std::make_unique<TDoorlockRecordManager>(
            folder_.Folder() + "Client.mdb",
            std::make_unique<TPostgresDoorlockStore>("host=" + folder_.Folder() +
                                                     " port=5432 dbname=x user=doorlock"),
            log);
    }
    TRows Query(const std::string& sql) override { return SharedServer().Query(database_, sql); }

private:
    TTempFolder folder_;
    std::string database_;
};
INSTANTIATE_TEST_SUITE_P(Engines, DoorlockStoreTest,
                         ::testing::Values(TEngineKind{"postgresql",
                                                       [] { return std::make_unique<TPostgresEngine>(); }}),
                         EngineName);

// The server's store alone: connection strings, a server that goes away and comes back, and locks.
class PostgresStoreTest : public ::testing::Test {
protected:
    std::vector<std::string> Log() const { return ReadLogEntries(log_.FileName); }

    TTempFolder folder_;
    TLogFile log_{folder_.Folder() + "test.LOG"};
};

TEST_F(PostgresStoreTest, ConnectionStringsAreDescribedWithoutTheirPassword) {
    EXPECT_EQ(DescribeConnectionString("host=db1 port=5433 dbname=hotel user=desk password=s3cret"),
              "host=db1 port=5433 dbname=hotel user=desk");
    EXPECT_EQ(DescribeConnectionString("postgresql://desk:s3cret@db1:5433/hotel"),
              "host=db1 port=5433 dbname=hotel user=desk");
    // libpq's own reason would quote "cret" here.
    EXPECT_EQ(DescribeConnectionString("host=db1 password=s3 cret"), "(libpq 无法读取的连接字符串)");
}

TEST_F(PostgresStoreTest, APasswordNeverReachesTheLog) {
    TPostgresServer server;
    server.AddPasswordUser("desk", "right-password");
    server.CreateDatabase("hotel");
    server.Exec("hotel", StoreSchema("postgresql"));
    const std::string base = server.ConnectionString("hotel", "desk");
    int desk = 0;
    // Each in a folder of its own, so that each has its own journal.
    const auto folder = [&] {
        const std::filesystem::path path = folder_.Path() / std::to_string(++desk);
        std::filesystem::create_directory(path);
        return (path / "Client.mdb").string();
    };
    for (const std::string& connectionString :
         {base + " password=wrong-password", base + " password=wrong pass"}) {
        TDoorlockRecordManager manager(folder(), std::make_unique<TPostgresDoorlockStore>(connectionString),
                                       TLog(&log_));
        manager.Open();
        manager.Write({TJournalEntry::Room(TKind::AddRoom, "000101", Time1)});
    }
    TDoorlockRecordManager manager(
        folder(), std::make_unique<TPostgresDoorlockStore>(base + " password=right-password"), TLog(&log_));
    manager.Open();
    manager.Write({TJournalEntry::Room(TKind::AddRoom, "000101", Time1)});
    ASSERT_TRUE(manager.WaitUntilStored(10s));

    const auto log = Log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_NE(log[0].find("password authentication failed"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("1条记录尚未写入记录库"), std::string::npos) << log[1];
    EXPECT_NE(log[2].find("不是 libpq 能读的格式"), std::string::npos) << log[2];
    EXPECT_EQ(log[4], "新建房间000101");
    const std::string all = ReadFileBytes(log_.FileName);
    EXPECT_EQ(all.find("password="), std::string::npos);
    EXPECT_EQ(all.find("wrong"), std::string::npos);
    EXPECT_EQ(all.find("pass "), std::string::npos);
}

TEST_F(PostgresStoreTest, AServerThatRestartsIsUsedAgainAndOneThatIsDownKeepsTheWritesWaiting) {
    TPostgresServer server;
    server.CreateDatabase("hotel");
    server.Exec("hotel", StoreSchema("postgresql"));
    server.Exec("hotel", "insert into T_Room values('000101', '" + DateTimeToStoreText(Time1) + "')");
    TDoorlockRecordManager manager(folder_.Folder() + "Client.mdb",
                                   std::make_unique<TPostgresDoorlockStore>(server.ConnectionString("hotel")),
                                   TLog(&log_));
    manager.Open();

    // A restart after start-up ends the kept connection; the first lookup connects again, once.
    server.Stop();
    server.Start();
    EXPECT_EQ(DateTimeToStoreText(LookedUpTime(manager, "000101")), DateTimeToStoreText(Time1));
    EXPECT_EQ(Log(), std::vector<std::string>{});

    server.Stop();
    EXPECT_EQ(manager.LookUpLastCheckInTime("000101").State, TRoomTimeLookup::TState::Unknown);
    manager.Write(
        {TJournalEntry::IssueCard({"R1", "0", "000101", 1, Time1, Time1, Time1, false, "Test", Time1})});
    ASSERT_TRUE(WaitUntil([&] { return Log().size() >= 2; }, 30s));
    auto log = Log();
    EXPECT_NE(log[0].find("的连接已断开"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("记录库暂时无法使用"), std::string::npos) << log[1];

    // The record that found the server down waited for it and goes first.
    server.Start();
    manager.Write(
        {TJournalEntry::IssueCard({"R2", "0", "000101", 1, Time1, Time1, Time1, false, "Test", Time1})});
    ASSERT_TRUE(WaitUntil([&] { return manager.PendingCount() == 0; }, 30s));
    EXPECT_EQ(server.Query("hotel", "select RegisterId from T_IssueCardRecord order by RecordId"),
              (TRows{{"R1"}, {"R2"}}));
    log = Log();
    EXPECT_NE(log.back().find("记录库已恢复"), std::string::npos) << log.back();
}

// A database whose encoding cannot hold every character of a guest's name: the record is stored with "?"
// for those and its original kept in the journal; a room number it cannot hold at all is kept there too,
// and still answers the room's lookups. A value too long for its column is kept there as refused.
TEST_F(PostgresStoreTest, RowsTheDatabaseCannotHoldAreKeptInTheJournalAndTheRestGoesOn) {
    TPostgresServer& server = SharedServer();
    server.Exec("postgres", "create database euc_cn encoding 'EUC_CN' template template0");
    server.Exec("euc_cn", StoreSchema("postgresql") +
                              "; alter table T_IssueCardRecord alter column RegisterId type varchar(8)");
    auto manager = std::make_unique<TDoorlockRecordManager>(
        folder_.Folder() + "Client.mdb",
        std::make_unique<TPostgresDoorlockStore>(server.ConnectionString("euc_cn")), TLog(&log_));
    manager->Open();
    manager->Write(
        {TJournalEntry::IssueCard({"R1", "31", "000101", 1, Time1, Time1, Time1, false, "王𠮷", Time1})});
    manager->Write({TJournalEntry::Room(TKind::UpdateRoom, "𠮷01", Time2)});
    manager->Write({TJournalEntry::IssueCard(
        {"R2-TOO-LONG", "32", "000101", 1, Time1, Time1, Time1, false, "张三", Time1})});
    manager->Write(
        {TJournalEntry::IssueCard({"R3", "33", "000101", 1, Time1, Time1, Time1, false, "张三", Time1})});
    ASSERT_TRUE(manager->WaitUntilStored(10s));

    EXPECT_EQ(server.Query("euc_cn", "set client_encoding = 'UTF8'; select RegisterId, GuestName from "
                                     "T_IssueCardRecord order by RecordId"),
              (TRows{{"R1", "王?"}, {"R3", "张三"}}));
    EXPECT_EQ(server.Query("euc_cn", "select count(*) from T_Room"), (TRows{{"0"}}));
    EXPECT_EQ(DateTimeToStoreText(LookedUpTime(*manager, "𠮷01")), DateTimeToStoreText(Time2));
    const auto log = Log();
    ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
    EXPECT_NE(log[0].find("已换成?后写入记录库"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("EUC_CN"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("拒收记录表"), std::string::npos) << log[1];
    EXPECT_NE(log[2].find("too long"), std::string::npos) << log[2];
    manager.reset();

    const std::vector<TRefusedWrite> kept =
        TRecordJournal(folder_.Folder() + "RecordJournal.db").LoadRefused();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(kept[0].Substituted);
    EXPECT_EQ(kept[0].Entry.Record.GuestName, "王𠮷");
    EXPECT_FALSE(kept[1].Substituted);
    EXPECT_TRUE(kept[1].AnswersLookups);
    EXPECT_EQ(kept[1].Entry.Record.RoomNo, "𠮷01");
    EXPECT_EQ(kept[2].Entry.Record.RegisterId, "R2-TOO-LONG");
    EXPECT_FALSE(kept[2].Substituted);
}

// Another desk's transaction holds the room: the caller never waits for it, and the writer's statement ends
// at the statement timeout and is tried again once the lock is gone.
TEST_F(PostgresStoreTest, AStatementHeldByALockHoldsUpNoCallerAndItsWriteFollowsTheLock) {
    TPostgresServer& server = SharedServer();
    server.CreateDatabase("locked");
    server.Exec("locked",
                StoreSchema("postgresql") + "; insert into T_Room values('000101', '2026-12-01 08:00:00')");
    TDoorlockRecordManager manager(
        folder_.Folder() + "Client.mdb",
        std::make_unique<TPostgresDoorlockStore>(server.ConnectionString("locked")), TLog(&log_));
    manager.Open();

    const TPostgresSession holder(server.ConnectionString("locked"));
    holder.Exec("begin; select * from T_Room for update");
    const auto start = std::chrono::steady_clock::now();
    manager.Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", Time1)});
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(PostgresStatementTimeoutMs));
    EXPECT_EQ(DateTimeToStoreText(LookedUpTime(manager, "000101")), DateTimeToStoreText(Time1));
    EXPECT_TRUE(WaitUntil([&] { return !Log().empty(); }, 30s));
    holder.Exec("rollback");

    const auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find("statement timeout"), std::string::npos) << log[0];
    ASSERT_TRUE(WaitUntil([&] { return manager.PendingCount() == 0; }, 30s));
    EXPECT_EQ(
        server.Query("locked", "select to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS') from T_Room"),
        (TRows{{DateTimeToStoreText(Time1)}}));
}

// A hung server (its process stopped): a lookup gives up after its own bound, later lookups do not wait at
// all, and the writer finds the server again once it runs.
TEST_F(PostgresStoreTest, AServerThatDoesNotAnswerCostsALookupOneBoundedWait) {
    TPostgresServer& server = SharedServer();
    server.CreateDatabase("hung");
    server.Exec("hung", StoreSchema("postgresql"));
    TDoorlockRecordManager manager(folder_.Folder() + "Client.mdb",
                                   std::make_unique<TPostgresDoorlockStore>(server.ConnectionString("hung")),
                                   TLog(&log_));
    manager.Open();
    manager.Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", Time1)});
    ASSERT_TRUE(manager.WaitUntilStored(10s));
    ASSERT_EQ(DateTimeToStoreText(LookedUpTime(manager, "000101")), DateTimeToStoreText(Time1));
    const TRows backends = server.Query(
        "hung",
        "select pid from pg_stat_activity where datname = 'hung' and application_name = 'ostrel-doorlock'");
    ASSERT_EQ(backends.size(), 2u); // the writer's connection and the lookups' own

    // The server processes of the store's connections stop, as a hung server does: its own statement
    // timeout cannot fire.
    for (const auto& backend : backends) {
        ASSERT_EQ(kill(std::stoi(*backend[0]), SIGSTOP), 0);
    }
    auto start = std::chrono::steady_clock::now();
    const TRoomTimeLookup found = manager.LookUpLastCheckInTime("000102");
    const auto took = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    const TRoomTimeLookup again = manager.LookUpLastCheckInTime("000102");
    const auto tookAgain = std::chrono::steady_clock::now() - start;
    for (const auto& backend : backends) {
        kill(std::stoi(*backend[0]), SIGCONT);
    }

    EXPECT_EQ(found.State, TRoomTimeLookup::TState::Unknown);
    EXPECT_EQ(again.State, TRoomTimeLookup::TState::Unknown);
    EXPECT_GE(took, TDoorlockRecordManager::LookupWait);
    EXPECT_LT(took, TDoorlockRecordManager::LookupWait + 2000ms);
    EXPECT_LT(tookAgain, 500ms);
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("毫秒内没有应答"), std::string::npos) << log[1];
    // The lookups connect afresh.
    EXPECT_TRUE(WaitUntil(
        [&] { return manager.LookUpLastCheckInTime("000101").State == TRoomTimeLookup::TState::Found; },
        30s));
}

} // namespace
