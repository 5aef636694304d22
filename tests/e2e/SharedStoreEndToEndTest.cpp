// Front desks sharing one record store on a PostgreSQL server: each desk is a complete installation with
// its own encoder simulator, and all of them use one database on a server that the test starts itself.

#include "ChildProcess.h"
#include "DoorlockFakes.h"
#include "DoorlockRequests.h"
#include "LogReader.h"
#include "PostgresServer.h"
#include "records/PostgresDoorlockStoreUnit.h"
#include "SocketClient.h"
#include "TempFolder.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TRows = TPostgresServer::TRows;

// Every desk's card is for room 000101, until a check-out after any clock the tests meet.
TIssueCardRequest Stay(const std::string& registerId, bool copy, const std::string& guest = "张三") {
    return {.RegisterId = registerId,
            .Building = "00",
            .Floor = "01",
            .Room = "01",
            .Guest = guest,
            .CheckOutDate = "2099-12-17",
            .IsCopy = CopyFlag(copy)};
}

// One front desk: the server, its vendor libraries and its encoder with a blank card on it, in a folder of
// its own, with the room times and issue records on the shared server.
class TDesk {
public:
    TDesk(const std::string& connectionString, int delayMinutes, const std::string& card) {
        const fs::path bin = DOORLOCK_BIN_DIR;
        for (const char* file : {"ostrel-doorlock", "libscRFwt7.so", "libscRFwt8.so"}) {
            fs::copy_file(bin / file, folder_.Path() / file);
        }
        Port = FreeTcpPort();
        WriteFileBytes(folder_.Path() / "Option.ini",
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(Port) +
                           "\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\nDelayMinutes=" +
                           std::to_string(delayMinutes) +
                           "\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n[DoorlockDb]\r\n"
                           "ConnectionString=" +
                           connectionString + "\r\n");
        const std::string device = (folder_.Path() / "ttyRF").string();
        control_ = (folder_.Path() / "sim.sock").string();
        WriteFileBytes(folder_.Path() / "scRFwt.ini",
                       "[Ports]\r\nCOM1=" + device + "\r\n[Serial]\r\nTimeoutMs=5000\r\n");
        simulator_ = std::make_unique<TChildProcess>(
            (bin / "rf-encoder-sim").string(),
            std::vector<std::string>{"--port", device, "--control", control_, "--card", card});
        if (!WaitUntil([&] { return fs::exists(device) && fs::exists(control_); }, 10s)) {
            throw std::runtime_error("the simulator never started");
        }
        Restart();
    }

    // Starts the server (again) and waits until it listens.
    void Restart() {
        server_ = std::make_unique<TChildProcess>((folder_.Path() / "ostrel-doorlock").string(),
                                                  std::vector<std::string>{},
                                                  std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"});
        if (!WaitUntil(
                [&] {
                    TSocketClient probe;
                    return probe.ConnectTcp(Port);
                },
                20s)) {
            throw std::runtime_error("the server never listened");
        }
    }

    void Kill() {
        server_->Signal(SIGKILL);
        server_->WaitForExit(10s);
    }
    ~TDesk() {
        if (server_->Running()) {
            server_->Signal(SIGTERM);
            server_->WaitForExit(15s);
        }
        simulator_->Signal(SIGTERM);
        simulator_->WaitForExit(5s);
    }
    TDesk(const TDesk&) = delete;
    TDesk& operator=(const TDesk&) = delete;

    std::string Control(const std::string& command) const {
        TSocketClient client;
        if (!client.ConnectUnix(control_) || !client.Send(command + "\n")) {
            return "no simulator";
        }
        return client.ReceiveUntil('\n', 5s).value_or("no answer");
    }

    // The start time written on the card lying on the encoder, "YYMMDDHHNN" as the guest-card text has it
    // after the hotel code and the room's codes.
    std::string CardStart() const {
        const std::string shown = Control("show");
        const std::string prefix = "OK card ";
        const size_t guest = shown.find(" guest ");
        if (shown.rfind(prefix, 0) != 0 || guest == std::string::npos) {
            return "no guest card: " + shown;
        }
        return shown.substr(guest + 7 + std::string("12345678000101").size(), 10);
    }

    std::vector<std::string> Log() const {
        for (const auto& entry : fs::directory_iterator(folder_.Path())) {
            if (entry.path().extension() == ".LOG") {
                return ReadLogEntries(entry.path());
            }
        }
        return {};
    }

    bool Running() const { return server_->Running(); }

    uint16_t Port = 0;

private:
    TTempFolder folder_;
    std::string control_;
    std::unique_ptr<TChildProcess> simulator_;
    std::unique_ptr<TChildProcess> server_;
};

class SharedStoreEndToEndTest : public ::testing::Test {
protected:
    SharedStoreEndToEndTest() {
        database_.CreateDatabase("hotel");
        database_.Exec("hotel", ReadFileBytes(fs::path(DOORLOCK_SCHEMA_DIR) / "Client.postgresql.sql"));
    }
    std::string ConnectionString() const { return database_.ConnectionString("hotel"); }
    TRows Query(const std::string& sql) const { return database_.Query("hotel", sql); }

    TTempFolder folder_;
    TPostgresServer database_;
};

bool Contains(const std::vector<std::string>& log, const std::string& part) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& entry) { return entry.find(part) != std::string::npos; });
}

TEST_F(SharedStoreEndToEndTest, ACopyAtDeskBCarriesTheStartTimeOfTheNewCardWrittenAtDeskA) {
    // Desk B's own start for a room without a stored time would be two hours earlier than desk A's.
    TDesk a(ConnectionString(), 0, "1F");
    TDesk b(ConnectionString(), 120, "2E");

    ASSERT_EQ(Exchange(a.Port, IssueCardRequest(Stay("R1", false))), Answer("200", "发卡成功", "31"));
    const std::string startAtA = a.CardStart();
    ASSERT_EQ(startAtA.size(), 10u) << startAtA;
    ASSERT_EQ(Exchange(b.Port, IssueCardRequest(Stay("R1", true))), Answer("200", "发卡成功", "46"));
    EXPECT_EQ(b.CardStart(), startAtA);

    EXPECT_EQ(Query("select RoomNo from T_Room"), (TRows{{"000101"}}));
    EXPECT_EQ(Query("select CardNo, IsCopy, LastCheckInTime = (select LastCheckInTime from T_Room) "
                    "from T_IssueCardRecord order by RecordId"),
              (TRows{{"31", "f", "t"}, {"46", "t", "t"}}));
    EXPECT_TRUE(WaitUntil([&] { return Contains(a.Log(), "新建房间000101"); }, 30s));
    EXPECT_FALSE(Contains(b.Log(), "新建房间"));
}

TEST_F(SharedStoreEndToEndTest, ADatabaseServerStoppedDuringRequestsChangesNoAnswerAndIsUsedAgainOnceBack) {
    TDesk desk(ConnectionString(), 0, "1F");
    ASSERT_EQ(Exchange(desk.Port, IssueCardRequest(Stay("R1", false))), Answer("200", "发卡成功", "31"));

    // The server goes down while the encoder writes the card; what the card leaves behind waits.
    ASSERT_EQ(desk.Control("delay 2000").rfind("OK", 0), 0u);
    std::optional<std::string> during;
    std::thread request([&] { during = Exchange(desk.Port, IssueCardRequest(Stay("R2", false)), 30s); });
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> log = desk.Log();
            return std::count(log.begin(), log.end(), "执行操作->") == 2;
        },
        30s));
    database_.Stop();
    request.join();
    EXPECT_EQ(during, Answer("200", "发卡成功", "31"));
    ASSERT_EQ(desk.Control("delay 0").rfind("OK", 0), 0u);
    const std::string startOfR2 = desk.CardStart();
    // A copy while it is down starts at R2's time, which waits in the journal.
    EXPECT_EQ(Exchange(desk.Port, IssueCardRequest(Stay("R3", true))), Answer("200", "发卡成功", "31"));
    EXPECT_EQ(desk.CardStart(), startOfR2);
    EXPECT_TRUE(desk.Running());
    EXPECT_TRUE(WaitUntil([&] { return Contains(desk.Log(), "记录库暂时无法使用"); }, 30s))
        << ::testing::PrintToString(desk.Log());
    EXPECT_TRUE(Contains(desk.Log(), "的连接已断开")) << ::testing::PrintToString(desk.Log());

    database_.Start();
    EXPECT_EQ(Exchange(desk.Port, IssueCardRequest(Stay("R4", false))), Answer("200", "发卡成功", "31"));
    // The records answered while it was down waited for it and come first.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Query("select RegisterId from T_IssueCardRecord order by RecordId") ==
                   TRows{{"R1"}, {"R2"}, {"R3"}, {"R4"}};
        },
        60s))
        << ::testing::PrintToString(Query("select RegisterId from T_IssueCardRecord order by RecordId"));
    // Said once the first batch is committed, a moment after its rows are there.
    EXPECT_TRUE(WaitUntil([&] { return Contains(desk.Log(), "记录库已恢复"); }, 30s));
}

// Another desk's transaction holds the room's row: the answer does not wait for it, and the record and the
// room's time follow once the lock is gone.
TEST_F(SharedStoreEndToEndTest, AStatementHeldByALockHoldsUpNoAnswer) {
    TDesk desk(ConnectionString(), 0, "1F");
    ASSERT_EQ(Exchange(desk.Port, IssueCardRequest(Stay("R1", false))), Answer("200", "发卡成功", "31"));

    const TPostgresSession holder(ConnectionString());
    holder.Exec("begin; select * from T_Room for update");
    const auto start = std::chrono::steady_clock::now();
    const auto answer = Exchange(desk.Port, IssueCardRequest(Stay("R2", false)), 30s);
    const auto locked = std::chrono::steady_clock::now() - start;
    const auto read = Exchange(desk.Port, std::string("<Request type=\"ReadCard\"/>") + '\0', 30s);
    const auto readTook = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(
        WaitUntil([&] { return Contains(desk.Log(), "canceling statement due to statement timeout"); }, 30s));
    holder.Exec("rollback");

    EXPECT_EQ(answer, Answer("200", "发卡成功", "31"));
    EXPECT_EQ(read, Answer("200", "读卡成功", "31"));
    // Far below the statement timeout that every request used to sit behind.
    EXPECT_LT(locked, std::chrono::milliseconds(PostgresStatementTimeoutMs));
    EXPECT_LT(readTook, std::chrono::milliseconds(PostgresStatementTimeoutMs));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Query("select RegisterId from T_IssueCardRecord order by RecordId") ==
                   TRows{{"R1"}, {"R2"}};
        },
        60s));
}

// The database server hangs (its processes stopped): ReadCard is answered as usual; a copy card whose room
// time is in the store only is refused after the lookup's own bound instead of being written from the
// current time; once the server runs again, copies start at the stored time and every record is stored.
TEST_F(SharedStoreEndToEndTest, AHungDatabaseServerHoldsUpNoRequestAndGetsNoWrongCopy) {
    TDesk desk(ConnectionString(), 0, "1F");
    ASSERT_EQ(Exchange(desk.Port, IssueCardRequest(Stay("R1", false))), Answer("200", "发卡成功", "31"));
    const std::string startOfR1 = desk.CardStart();
    ASSERT_TRUE(
        WaitUntil([&] { return Query("select count(*) from T_IssueCardRecord") == TRows{{"1"}}; }, 30s));
    ASSERT_EQ(desk.Control("card 2E").rfind("OK", 0), 0u);

    database_.SignalAll(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    const auto copy = Exchange(desk.Port, IssueCardRequest(Stay("R2", true)), 30s);
    const auto read = Exchange(desk.Port, std::string("<Request type=\"ReadCard\"/>") + '\0', 30s);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string onEncoder = desk.Control("show");
    database_.SignalAll(SIGCONT);

    EXPECT_EQ(copy, Answer("500", "发卡失败", "0"));
    EXPECT_EQ(onEncoder, "OK card 2E blank\n");
    EXPECT_EQ(read, Answer("200", "读卡成功", "46"));
    EXPECT_LT(took, std::chrono::milliseconds(PostgresStatementTimeoutMs));
    EXPECT_TRUE(Contains(desk.Log(), "无法读取房间000101的入住时间，未制作复制卡"));

    EXPECT_TRUE(WaitUntil(
        [&] {
            return Exchange(desk.Port, IssueCardRequest(Stay("R3", true))) == Answer("200", "发卡成功", "46");
        },
        60s));
    EXPECT_EQ(desk.CardStart(), startOfR1);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Query("select RegisterId, CardNo from T_IssueCardRecord order by RecordId").size() >= 3;
        },
        60s));
    const TRows records = Query("select RegisterId, CardNo from T_IssueCardRecord order by RecordId");
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[1], (std::vector<std::optional<std::string>>{"R2", "0"}));
}

// A fault of the shared store while a desk issues cards, and how it is mended once the desk was killed.
struct TSharedStoreFault {
    const char* Name;
    // The database's encoding, and the guest's name on every card after the first.
    const char* Encoding;
    const char* GuestName;
    std::function<void(TPostgresServer& server, const std::string& passFile)> Break;
    // What the desk's log says of the fault before the kill.
    const char* Said;
    std::function<void(TPostgresServer& server, const std::string& passFile)> Repair;
    // That guest's name as the database holds it then.
    const char* StoredGuestName;
};

class SharedStoreFaultTest : public SharedStoreEndToEndTest,
                             public ::testing::WithParamInterface<TSharedStoreFault> {};

// Records answered during the fault survive the kill: once the store is mended, a restarted desk has
// stored each of them, once and in order.
TEST_P(SharedStoreFaultTest, AKillDuringTheFaultLosesNoAnsweredRecord) {
    const TSharedStoreFault& fault = GetParam();
    database_.Exec("postgres", std::string("create database faulty encoding '") + fault.Encoding +
                                   "' template template0");
    database_.Exec("faulty", ReadFileBytes(fs::path(DOORLOCK_SCHEMA_DIR) / "Client.postgresql.sql"));
    database_.AddPasswordUser("desk", "first");
    database_.Exec("faulty", "grant all on all tables in schema public to desk");
    const std::string passFile = folder_.Folder() + "pgpass";
    WriteFileBytes(passFile, "*:*:*:desk:first\n");
    std::filesystem::permissions(passFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string connection = database_.ConnectionString("faulty", "desk") + " passfile=" + passFile;
    // In UTF-8, whatever the database's encoding.
    const auto query = [&](const std::string& sql) {
        return database_.Query("faulty", "set client_encoding = 'UTF8'; " + sql);
    };
    auto desk = std::make_unique<TDesk>(connection, 0, "1F");
    ASSERT_EQ(Exchange(desk->Port, IssueCardRequest(Stay("R1", false))), Answer("200", "发卡成功", "31"));
    ASSERT_TRUE(
        WaitUntil([&] { return query("select count(*) from T_IssueCardRecord") == TRows{{"1"}}; }, 30s));

    fault.Break(database_, passFile);
    TRows answered = {{"R1"}};
    for (int i = 2; i <= 9; ++i) {
        const std::string id = "R" + std::to_string(i);
        const auto answer = Exchange(desk->Port, IssueCardRequest(Stay(id, i % 2 == 1, fault.GuestName)));
        EXPECT_EQ(answer, Answer("200", "发卡成功", "31")) << id;
        if (answer == Answer("200", "发卡成功", "31")) {
            answered.push_back({id});
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return Contains(desk->Log(), fault.Said); }, 30s))
        << ::testing::PrintToString(desk->Log());
    desk->Kill();

    fault.Repair(database_, passFile);
    desk->Restart();
    EXPECT_TRUE(WaitUntil(
        [&] { return query("select RegisterId from T_IssueCardRecord order by RecordId") == answered; }, 60s))
        << ::testing::PrintToString(query("select RegisterId from T_IssueCardRecord order by RecordId"));
    const TRows stored = query("select RegisterId from T_IssueCardRecord order by RecordId");
    const size_t lost = std::count_if(answered.begin(), answered.end(), [&](const auto& id) {
        return std::find(stored.begin(), stored.end(), id) == stored.end();
    });
    EXPECT_EQ(lost, 0u) << "lost " << lost << " of " << answered.size() << " answered records";
    EXPECT_EQ(query("select distinct GuestName from T_IssueCardRecord where RegisterId <> 'R1'"),
              (TRows{{fault.StoredGuestName}}));
}

const auto Nothing = [](TPostgresServer&, const std::string&) {};

INSTANTIATE_TEST_SUITE_P(
    Faults, SharedStoreFaultTest,
    ::testing::Values(
        // The desk's password is changed on the server while records wait.
        TSharedStoreFault{"PasswordChanged", "UTF8", "张三",
                          [](TPostgresServer& server, const std::string&) {
                              server.Exec("postgres", "alter role desk password 'second'");
                              server.Exec("postgres",
                                          "select pg_terminate_backend(pid) from pg_stat_activity "
                                          "where usename = 'desk'");
                          },
                          "password authentication failed",
                          [](TPostgresServer&, const std::string& passFile) {
                              WriteFileBytes(passFile, "*:*:*:desk:second\n");
                          },
                          "张三"},
        TSharedStoreFault{"TableRenamed", "UTF8", "张三",
                          [](TPostgresServer& server, const std::string&) {
                              server.Exec("faulty", "alter table T_IssueCardRecord rename to T_Away");
                          },
                          "记录库暂时无法使用",
                          [](TPostgresServer& server, const std::string&) {
                              server.Exec("faulty", "alter table T_Away rename to T_IssueCardRecord");
                          },
                          "张三"},
        // A character of the guest's name that the database's encoding cannot hold.
        TSharedStoreFault{"GuestNameTheEncodingCannotHold", "EUC_CN", "王𠮷", Nothing, "已换成?后写入记录库",
                          Nothing, "王?"}),
    [](const auto& fault) { return std::string(fault.param.Name); });

// The tool's outcome: exit code, standard output and standard error.
struct TToolRun {
    std::optional<int> Code;
    std::string Out;
    std::string Err;
};

TToolRun RunNewDb(const std::vector<std::string>& arguments) {
    TTempFolder folder;
    std::string line = "exec '" + std::string(DOORLOCK_BIN_DIR) + "/doorlock-newdb'";
    for (const std::string& argument : arguments) {
        line += " '" + argument + "'";
    }
    line += " >" + folder.Folder() + "out 2>" + folder.Folder() + "err";
    TChildProcess tool("/bin/sh", {"-c", line});
    TToolRun run;
    run.Code = tool.WaitForExit(30s);
    run.Out = ReadFileBytes(folder.Path() / "out");
    run.Err = ReadFileBytes(folder.Path() / "err");
    return run;
}

TEST_F(SharedStoreEndToEndTest, DoorlockNewDbMakesTheTablesOnAServerOnceAndNeverTouchesThemAgain) {
    database_.CreateDatabase("fresh");
    const std::string fresh = database_.ConnectionString("fresh");
    const TToolRun made = RunNewDb({"--server", fresh});
    EXPECT_EQ(made.Code, std::optional<int>(0)) << made.Err;
    EXPECT_NE(made.Out.find("T_Room and T_IssueCardRecord"), std::string::npos) << made.Out;
    database_.Exec("fresh", "insert into T_Room values('000101', '2026-12-15 14:00:00')");

    const TToolRun again = RunNewDb({"--server", fresh});
    EXPECT_EQ(again.Code, std::optional<int>(73));
    EXPECT_NE(again.Err.find("already has T_Room and T_IssueCardRecord"), std::string::npos) << again.Err;
    EXPECT_EQ(database_.Query("fresh", "select RoomNo from T_Room"), (TRows{{"000101"}}));

    // One table left over: neither is made.
    database_.CreateDatabase("partial");
    database_.Exec("partial", "create table T_IssueCardRecord(x int)");
    EXPECT_EQ(RunNewDb({"--server", database_.ConnectionString("partial")}).Code, std::optional<int>(73));
    EXPECT_EQ(database_.Query("partial", "select to_regclass('T_Room') is null"), (TRows{{"t"}}));

    // No server, and a string libpq cannot read: no piece of the string is printed.
    const TToolRun noServer = RunNewDb({"--server", "host=/nonexistent dbname=x password=s3cret"});
    EXPECT_EQ(noServer.Code, std::optional<int>(73));
    const TToolRun unreadable = RunNewDb({"--server", fresh + " password=s3 cret"});
    EXPECT_EQ(unreadable.Code, std::optional<int>(64));
    for (const TToolRun* run : {&made, &again, &noServer, &unreadable}) {
        EXPECT_EQ((run->Out + run->Err).find("s3"), std::string::npos) << run->Err;
    }
    EXPECT_EQ(RunNewDb({"--server"}).Code, std::optional<int>(64));
    EXPECT_EQ(RunNewDb({"Client.mdb", "--server", fresh}).Code, std::optional<int>(64));
}

} // namespace
