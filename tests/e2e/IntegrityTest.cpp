// Cards and records under faults of the record store and the disk: no wrong card, no answered record
// lost, no card for a client that has gone. Each test starts a complete installation of its own.
#include "DoorlockRequests.h"
#include "EndToEndSupport.h"
#include "RecordStoreSupport.h"
#include "WaitUntil.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TRows = std::vector<std::vector<std::string>>;

const std::string RecordOptions = "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n";

// Every card here is for a room on floor 01 of building 00, until a check-out after any clock the tests meet.
TIssueCardRequest Stay(const std::string& registerId, bool copy, const std::string& room = "01") {
    return {.RegisterId = registerId,
            .Building = "00",
            .Floor = "01",
            .Room = room,
            .Guest = "张三",
            .CheckOutDate = "2099-12-17",
            .IsCopy = CopyFlag(copy)};
}

bool Contains(const std::vector<std::string>& entries, const std::string& part) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& entry) { return entry.find(part) != std::string::npos; });
}

long Count(const std::vector<std::string>& entries, const std::string& text) {
    return std::count(entries.begin(), entries.end(), text);
}

// The RegisterIds stored in Client.mdb, once the server's writer has put them there; each with its count.
std::map<std::string, int> StoredRegisterIds(const fs::path& database) {
    std::map<std::string, int> stored;
    if (!fs::exists(database)) {
        return stored;
    }
    try {
        TTestDatabase db(database);
        for (const auto& row : db.Rows("select RegisterId from T_IssueCardRecord")) {
            ++stored[row[0]];
        }
    } catch (const std::exception&) {
        stored.clear();
    }
    return stored;
}

// Whether every answered RegisterId is stored exactly once.
bool AllStoredOnce(const fs::path& database, const std::vector<std::string>& answered) {
    const auto stored = StoredRegisterIds(database);
    return std::all_of(answered.begin(), answered.end(), [&](const std::string& id) {
        const auto found = stored.find(id);
        return found != stored.end() && found->second == 1;
    });
}

// The answered RegisterIds not stored exactly once, each with how often it is stored, for a failure's
// message: a record stored twice reads apart from one that is late.
std::string NotStoredOnce(const fs::path& database, const std::vector<std::string>& answered) {
    const auto stored = StoredRegisterIds(database);
    std::string text;
    for (const std::string& id : answered) {
        const auto found = stored.find(id);
        const int count = found == stored.end() ? 0 : found->second;
        if (count != 1) {
            text += id + " stored " + std::to_string(count) + " times; ";
        }
    }
    return text;
}

// Several clients issue new cards and copies for a few rooms; returns the RegisterIds answered "200".
std::vector<std::string> IssueFromClients(uint16_t port, int clients, int perClient, const std::string& tag) {
    std::mutex mutex;
    std::vector<std::string> answered;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < perClient; ++i) {
                const std::string id = tag + std::to_string(c) + "-" + std::to_string(i);
                const auto answer =
                    Exchange(port, IssueCardRequest(Stay(id, i % 2 == 1, "0" + std::to_string(c % 3))), 30s);
                if (answer && answer->find("<ResultCode>200</ResultCode>") != std::string::npos) {
                    std::lock_guard lock(mutex);
                    answered.push_back(id);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return answered;
}

// A complete installation with room times and issue records on, its Client.mdb made by the tool.
class IntegrityTest : public ::testing::Test {
protected:
    // The simulator (with its extra arguments) and the server, once it listens.
    bool Start(const std::vector<std::string>& simulator = {}) {
        if (!runtime.MakeDatabase() || !runtime.StartSimulator(simulator)) {
            return false;
        }
        runtime.StartServer();
        return runtime.WaitListening();
    }

    TRuntimeFolder runtime{{}, RecordOptions};
    const fs::path database = runtime.Folder().Path() / "Client.mdb";
};

// What happens to Client.mdb while cards are issued, and how the operator mends it once the server was
// killed.
struct TStoreFault {
    const char* Name;
    std::function<void(const fs::path& database)> Break;
    // What the log says once the writer has met the fault.
    const char* Said;
    std::function<void(const fs::path& database)> Repair;
};

class StoreFaultTest : public IntegrityTest, public ::testing::WithParamInterface<TStoreFault> {};

// A fault of the store while cards are issued, then a kill: what was answered waits in the journal and is
// stored, once, when a restarted server finds the store mended.
TEST_P(StoreFaultTest, AKillDuringTheFaultLosesNoAnsweredRecord) {
    ASSERT_TRUE(Start());

    // One new card per room while the store is there, so that copies have a time to start from.
    std::vector<std::string> answered = IssueFromClients(runtime.Port(), 3, 1, "before");
    ASSERT_EQ(answered.size(), 3u);
    ASSERT_TRUE(WaitUntil([&] { return AllStoredOnce(database, answered); }, 30s))
        << NotStoredOnce(database, answered);
    GetParam().Break(database);
    const std::vector<std::string> during = IssueFromClients(runtime.Port(), 8, 4, "fault");
    EXPECT_EQ(during.size(), 32u);
    answered.insert(answered.end(), during.begin(), during.end());
    EXPECT_TRUE(WaitUntil([&] { return Contains(runtime.LogEntries(), GetParam().Said); }, 30s))
        << ::testing::PrintToString(runtime.LogEntries());
    runtime.Server()->Signal(SIGKILL);
    ASSERT_TRUE(runtime.Server()->WaitForExit(10s).has_value());

    GetParam().Repair(database);
    runtime.StartServer();
    ASSERT_TRUE(runtime.WaitListening());
    EXPECT_TRUE(WaitUntil([&] { return AllStoredOnce(database, answered); }, 60s))
        << NotStoredOnce(database, answered);
    const auto stored = StoredRegisterIds(database);
    size_t lost = 0;
    for (const std::string& id : answered) {
        EXPECT_EQ(stored.count(id) == 0 ? 0 : stored.at(id), 1) << id;
        lost += stored.count(id) == 0 ? 1 : 0;
    }
    EXPECT_EQ(lost, 0u) << "lost " << lost << " of " << answered.size() << " answered records";
    // Each room's time is that of its last new card, which the room's next copy gets.
    EXPECT_EQ(TTestDatabase(database).Rows(
                  "select count(*) from T_Room m where m.LastCheckInTime = (select r.LastCheckInTime from "
                  "T_IssueCardRecord r where r.RoomNo = m.RoomNo and r.IsCopy = 0 and r.CardNo <> '0' "
                  "order by r.rowid desc limit 1)"),
              (TRows{{"3"}}));
    EXPECT_EQ(TTestDatabase(database).Rows("pragma integrity_check"), (TRows{{"ok"}}));
}

fs::path Away(const fs::path& database) {
    return database.parent_path() / "Client.mdb.away";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StoreFaultTest,
    ::testing::Values(
        TStoreFault{"MovedAway", [](const fs::path& db) { fs::rename(db, Away(db)); }, "记录库暂时无法使用",
                    [](const fs::path& db) { fs::rename(Away(db), db); }},
        // The file and its write-ahead log moved aside, an empty file put in its place; put back after.
        TStoreFault{"ReplacedByAnEmptyFile",
                    [](const fs::path& db) {
                        for (const char* suffix : {"", "-wal", "-shm"}) {
                            if (fs::exists(db.string() + suffix)) {
                                fs::rename(db.string() + suffix, Away(db).string() + suffix);
                            }
                        }
                        WriteFileBytes(db, "");
                    },
                    "no such table",
                    [](const fs::path& db) {
                        for (const char* suffix : {"", "-wal", "-shm"}) {
                            fs::remove(db.string() + suffix);
                            if (fs::exists(Away(db).string() + suffix)) {
                                fs::rename(Away(db).string() + suffix, db.string() + suffix);
                            }
                        }
                    }},
        TStoreFault{"RecordTableRenamed",
                    [](const fs::path& db) {
                        TTestDatabase(db).Execute("alter table T_IssueCardRecord rename to T_Away");
                    },
                    "no such table: T_IssueCardRecord",
                    [](const fs::path& db) {
                        TTestDatabase(db).Execute("alter table T_Away rename to T_IssueCardRecord");
                    }},
        TStoreFault{
            "MissingTable", [](const fs::path& db) { TTestDatabase(db).Execute("drop table T_Room"); },
            "no such table: T_Room",
            [](const fs::path& db) { TTestDatabase(db).Execute(SchemaStatement("CREATE TABLE T_Room")); }}),
    [](const auto& fault) { return std::string(fault.param.Name); });

// Client.mdb moved away and back with issue records off, so that the writer has nothing to retry with:
// copies are refused while it is away, and the first copy once it is back is served from the room's start.
TEST(StoreBackTest, TheFirstCopyCardOnceTheStoreIsBackIsServed) {
    TRuntimeFolder runtime{{}, "UseNativeDoorlockDb=1\r\n"};
    ASSERT_TRUE(runtime.MakeDatabase());
    ASSERT_TRUE(runtime.StartSimulator());
    runtime.StartServer();
    ASSERT_TRUE(runtime.WaitListening());
    const fs::path database = runtime.Folder().Path() / "Client.mdb";
    const fs::path away = runtime.Folder().Path() / "Client.mdb.away";

    ASSERT_EQ(Exchange(runtime.Port(), IssueCardRequest(Stay("R1", false))), Answer("200", "发卡成功", "31"));
    ASSERT_TRUE(WaitUntil(
        [&] { return TTestDatabase(database).Rows("select RoomNo from T_Room").size() == 1; }, 30s));
    const std::string newCard = runtime.Control("show");
    ASSERT_EQ(runtime.Control("card 2B").rfind("OK", 0), 0u);

    fs::rename(database, away);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Exchange(runtime.Port(), IssueCardRequest(Stay("R1", true))),
                  Answer("500", "发卡失败", "0"));
    }
    EXPECT_EQ(runtime.Control("show"), "OK card 2B blank\n");
    fs::rename(away, database);
    EXPECT_EQ(Exchange(runtime.Port(), IssueCardRequest(Stay("R1", true))), Answer("200", "发卡成功", "43"));
    std::string copy = runtime.Control("show");
    ASSERT_GT(copy.size(), 12u);
    EXPECT_EQ(copy.replace(8, 2, "1F"), newCard);
}

// What is done to the journal's files, and when.
struct TJournalFault {
    const char* name;
    // Before the server starts; else while it runs, with the store away.
    bool atStartUp;
    // After the cards are answered, so that the server has to notice it without a further write.
    bool afterTheCards;
    std::function<void(const fs::path& folder)> make;
    // A part of the line the server writes to its log and to stderr about it.
    const char* said;
    // How the name under which the server kept what lay at the path begins; "" when nothing was there.
    const char* keptAs;
};

void RemoveJournalFiles(const fs::path& folder) {
    for (const char* part : {"", "-wal", "-shm"}) {
        fs::remove(folder / (std::string("RecordJournal.db") + part));
    }
}

const std::string Garbage(8192, 'x');

std::vector<fs::path> KeptAside(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!prefix.empty() && entry.path().filename().string().rfind(prefix, 0) == 0) {
            kept.push_back(entry.path());
        }
    }
    return kept;
}

// The journal's files are removed, replaced or made unreadable, then cards are issued with the store away
// and the server is killed: every answered record is stored once the store is back, a copy card starts at
// its room's newest card, the server said what it found, and what lay at the journal's path is kept.
TEST(JournalFaultTest, AJournalLostOrUnusableLosesNoAnsweredRecord) {
    const std::vector<TJournalFault> rows = {
        {"deleted", false, false, RemoveJournalFiles, "已被删除或移走，已重新建立", ""},
        {"deleted with no card after it", false, true, RemoveJournalFiles, "已被删除或移走，已重新建立", ""},
        {"replaced by another file", false, false,
         [](const fs::path& folder) {
             WriteFileBytes(folder / "other.db", Garbage);
             fs::rename(folder / "other.db", folder / "RecordJournal.db");
         },
         "已被另一个文件替换", "RecordJournal.db.replaced-"},
        {"replaced by a symbolic link", false, false,
         [](const fs::path& folder) {
             RemoveJournalFiles(folder);
             WriteFileBytes(folder / "elsewhere.db", "");
             fs::create_symlink(folder / "elsewhere.db", folder / "RecordJournal.db");
         },
         "是符号链接，不予使用", "RecordJournal.db.symlink-"},
        {"its -wal file deleted", false, false,
         [](const fs::path& folder) { fs::remove(folder / "RecordJournal.db-wal"); },
         "的 -wal 文件已被删除或替换", ""},
        {"a folder at start-up", true, false,
         [](const fs::path& folder) { fs::create_directory(folder / "RecordJournal.db"); },
         "不是普通文件，不予使用", "RecordJournal.db.not-a-file-"},
        {"garbage at start-up", true, false,
         [](const fs::path& folder) { WriteFileBytes(folder / "RecordJournal.db", Garbage); }, "无法读取",
         "RecordJournal.db.unreadable-"},
    };
    for (const TJournalFault& row : rows) {
        SCOPED_TRACE(row.name);
        TRuntimeFolder runtime{{}, RecordOptions};
        const fs::path folder = runtime.Folder().Path();
        const fs::path database = folder / "Client.mdb";
        const fs::path away = folder / "Client.mdb.away";
        const std::string errors = (folder / "stderr.txt").string();
        const auto start = [&](const std::string& to) {
            runtime.StartServer({"QT_QPA_PLATFORM=offscreen"}, {},
                                {"/bin/sh", "-c", "exec \"$0\" 2>>\"" + to + "\""});
            return runtime.WaitListening();
        };
        ASSERT_TRUE(runtime.MakeDatabase());
        ASSERT_TRUE(runtime.StartSimulator());
        if (row.atStartUp) {
            row.make(folder);
        }
        ASSERT_TRUE(start(errors));
        std::vector<std::string> answered = IssueFromClients(runtime.Port(), 3, 1, "before");
        ASSERT_EQ(answered.size(), 3u);
        ASSERT_TRUE(WaitUntil([&] { return AllStoredOnce(database, answered); }, 30s))
            << NotStoredOnce(database, answered) << ::testing::PrintToString(runtime.LogEntries());

        fs::rename(database, away);
        if (!row.atStartUp && !row.afterTheCards) {
            row.make(folder);
        }
        const std::vector<std::string> during = IssueFromClients(runtime.Port(), 4, 5, "fault");
        EXPECT_EQ(during.size(), 20u);
        answered.insert(answered.end(), during.begin(), during.end());
        if (row.afterTheCards) {
            const auto made = std::chrono::steady_clock::now();
            row.make(folder);
            EXPECT_TRUE(WaitUntil([&] { return Contains(runtime.LogEntries(), row.said); }, 30s))
                << ::testing::PrintToString(runtime.LogEntries());
            std::cout << "[ measured ] " << row.name << ": said after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - made)
                             .count()
                      << " ms\n";
        }
        runtime.Server()->Signal(SIGKILL);
        ASSERT_TRUE(runtime.Server()->WaitForExit(10s).has_value());

        fs::rename(away, database);
        ASSERT_TRUE(start(errors));
        EXPECT_TRUE(WaitUntil([&] { return AllStoredOnce(database, answered); }, 60s))
            << NotStoredOnce(database, answered) << ::testing::PrintToString(runtime.LogEntries());
        const auto stored = StoredRegisterIds(database);
        const auto lost = std::count_if(answered.begin(), answered.end(),
                                        [&](const std::string& id) { return stored.count(id) == 0; });
        std::cout << "[ measured ] " << row.name << ": " << lost << " of " << answered.size()
                  << " answered records lost\n";
        EXPECT_EQ(lost, 0);

        // The room's newest new card was issued during the fault; its copy starts there.
        ASSERT_EQ(Exchange(runtime.Port(), IssueCardRequest(Stay("after", true, "00")), 30s),
                  Answer("200", "发卡成功", "31"));
        ASSERT_TRUE(WaitUntil([&] { return AllStoredOnce(database, {"after"}); }, 30s))
            << NotStoredOnce(database, {"after"}) << ::testing::PrintToString(runtime.LogEntries());
        EXPECT_EQ(
            TTestDatabase(database).Rows(
                "select (select LastCheckInTime from T_IssueCardRecord where RegisterId = 'after') = "
                "(select max(LastCheckInTime) from T_IssueCardRecord where RoomNo = '000100' and IsCopy "
                "= 0 "
                "and RegisterId like 'fault%')"),
            (TRows{{"1"}}));

        EXPECT_TRUE(Contains(runtime.LogEntries(), row.said))
            << ::testing::PrintToString(runtime.LogEntries());
        EXPECT_NE(ReadFileBytes(errors).find(row.said), std::string::npos) << ReadFileBytes(errors);
        const std::vector<fs::path> kept = KeptAside(folder, row.keptAs);
        EXPECT_EQ(kept.size(), std::string(row.keptAs).empty() ? 0u : 1u) << ::testing::PrintToString(kept);
        if (std::string(row.keptAs) == "RecordJournal.db.unreadable-") {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(ReadFileBytes(kept[0]), Garbage);
        }
        runtime.StopServer();
    }
}

// Another program holds Client.mdb locked: ReadCard is answered at once, a new card is answered and its
// time serves the room's next copy, and the records follow once the lock is gone.
TEST_F(IntegrityTest, AStoreLockedByAnotherProgramHoldsUpNoRequest) {
    ASSERT_TRUE(Start());

    auto holder = std::make_unique<TTestDatabase>(database);
    holder->Execute("begin exclusive; insert into T_Room values ('held', NULL)");
    ASSERT_EQ(Exchange(runtime.Port(), IssueCardRequest(Stay("N1", false)), 30s),
              Answer("200", "发卡成功", "31"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(runtime.Port(), ReadRequest, 30s), Answer("200", "读卡成功", "31"));
    // Far below the store's own wait for a lock (SqliteBusyTimeoutMs), which ReadCard used to sit behind.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(Exchange(runtime.Port(), IssueCardRequest(Stay("C1", true)), 30s),
              Answer("200", "发卡成功", "31"));
    holder.reset();

    ASSERT_TRUE(WaitUntil(
        [&] {
            return AllStoredOnce(database, {"N1", "C1"});
        },
        60s))
        << ::testing::PrintToString(StoredRegisterIds(database))
        << ::testing::PrintToString(runtime.LogEntries());
    TTestDatabase db(database);
    EXPECT_EQ(db.Rows("select count(*) from T_IssueCardRecord r join T_Room m on r.RoomNo = m.RoomNo "
                      "where r.LastCheckInTime = m.LastCheckInTime"),
              (TRows{{"2"}}));
}

// Clients that give up while queued behind a slow encoder: their cards are never written and their
// records never stored, and the client behind them is served.
TEST_F(IntegrityTest, ClientsThatLeaveWhileQueuedGetNoCard) {
    // The encoder's second for the first card outlasts the others' coming and going by far.
    ASSERT_TRUE(Start({"--delay", "1000"}));

    std::optional<std::string> first;
    std::thread firstClient(
        [&] { first = Exchange(runtime.Port(), IssueCardRequest(Stay("STAY", false, "01")), 30s); });
    ASSERT_TRUE(WaitUntil([&] { return Contains(runtime.LogEntries(), "执行操作->"); }, 10s));
    // The others leave once the server holds all their requests, which then wait behind the first.
    std::vector<std::unique_ptr<TSocketClient>> leaving;
    for (int i = 0; i < 3; ++i) {
        leaving.push_back(std::make_unique<TSocketClient>());
        ASSERT_TRUE(leaving.back()->ConnectTcp(runtime.Port()));
        ASSERT_TRUE(leaving.back()->Send(
            IssueCardRequest(Stay("GONE" + std::to_string(i), false, "0" + std::to_string(i + 2)))));
    }
    ASSERT_TRUE(WaitUntil([&] { return Count(runtime.LogEntries(), "执行操作->") == 4; }, 30s));
    leaving.clear();
    const auto read = Exchange(runtime.Port(), ReadRequest, 30s);
    firstClient.join();
    EXPECT_EQ(first, Answer("200", "发卡成功", "31"));
    EXPECT_EQ(read, Answer("200", "读卡成功", "31"));
    EXPECT_EQ(Count(runtime.LogEntries(), "客户端已断开连接，请求未执行"), 3);
    // The card on the encoder is the first client's: room 01, the only card written.
    EXPECT_NE(runtime.Control("show").find("guest 12345678000101"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return AllStoredOnce(database, {"STAY"}); }, 30s))
        << NotStoredOnce(database, {"STAY"});
    EXPECT_EQ(StoredRegisterIds(database).size(), 1u);
    EXPECT_EQ(TTestDatabase(database).Rows("select RoomNo from T_Room"), (TRows{{"000101"}}));
}

// A small file system of its own, mounted for the test and removed with it; needs root.
class TSmallDisk {
public:
    TSmallDisk(const fs::path& path, const std::string& size) : path_(path) {
        fs::create_directories(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~TSmallDisk() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;

    bool Mounted() const { return mounted_; }

    // Writes a filler file until the disk has no room left.
    void Fill() {
        std::ofstream filler(path_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            filler.flush();
        }
    }
    void MakeRoom() { fs::remove(path_ / "filler"); }

private:
    fs::path path_;
    bool mounted_ = false;
};

struct TFullDiskRow {
    const char* name;
    const char* size; // of the server's folder's disk
    bool reserve;     // the disk has room for the journal's reserve
};

// The disk of the server's folder fills while cards are issued; the cards are written and answered. With
// room for the reserve beside the journal, the reserve is given up and every record is journaled, so a
// kill loses none; without it each record is written in full to standard error. Once there is room again
// every record reaches Client.mdb once, the reserve is made again and the journal's -wal file is emptied.
TEST(FullDiskTest, AFullDiskAnswersAsUsualAndEveryRecordReachesTheStoreOnceThereIsRoom) {
    const std::vector<TFullDiskRow> rows = {
        {"room for the reserve", "128m", true},
        {"too small for the reserve", "2m", false},
    };
    for (const TFullDiskRow& row : rows) {
        SCOPED_TRACE(row.name);
        TTempFolder outside;
        TSmallDisk disk(outside.Path() / "disk", row.size);
        if (!disk.Mounted()) {
            GTEST_SKIP() << "mounting a small file system needs root";
        }
        const fs::path folder = outside.Path() / "disk";
        const fs::path bin = DOORLOCK_BIN_DIR;
        const uint16_t port = FreeTcpPort();
        WriteFileBytes(folder / "Option.ini",
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                           "\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\n" + RecordOptions);
        const std::string device = (outside.Path() / "ttyRF").string();
        const std::string control = (outside.Path() / "sim.sock").string();
        WriteFileBytes(folder / "scRFwt.ini",
                       "[Ports]\r\nCOM1=" + device + "\r\n[Serial]\r\nTimeoutMs=2000\r\n");
        TChildProcess newdb((bin / "doorlock-newdb").string(),
                            std::vector<std::string>{(folder / "Client.mdb").string()});
        ASSERT_EQ(newdb.WaitForExit(10s), std::optional<int>(0));
        TChildProcess simulator(
            (bin / "rf-encoder-sim").string(),
            std::vector<std::string>{"--port", device, "--control", control, "--card", "1F"});
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(device) && fs::exists(control); }, 10s));
        const fs::path errors = outside.Path() / "stderr.txt";
        std::unique_ptr<TChildProcess> server;
        const auto start = [&] {
            server = std::make_unique<TChildProcess>(
                "/bin/sh",
                std::vector<std::string>{"-c", "exec \"$0\" --folder \"$1\" 2>>\"$2\"",
                                         (bin / "ostrel-doorlock").string(), folder.string(),
                                         errors.string()},
                std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"});
            return WaitUntil(
                [&] {
                    TSocketClient probe;
                    return probe.ConnectTcp(port);
                },
                20s);
        };
        const auto logEntries = [&] {
            std::vector<std::string> entries;
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.path().extension() == ".LOG") {
                    const auto more = ReadLogEntries(entry.path());
                    entries.insert(entries.end(), more.begin(), more.end());
                }
            }
            return entries;
        };
        const auto sizeOf = [](const fs::path& path) {
            std::error_code missing;
            const auto size = fs::file_size(path, missing);
            return missing ? 0 : size;
        };
        const fs::path reserve = folder / "RecordJournal.reserve";
        const fs::path wal = folder / "RecordJournal.db-wal";
        ASSERT_TRUE(start());
        ASSERT_EQ(Exchange(port, IssueCardRequest(Stay("ROOM", false)), 30s),
                  Answer("200", "发卡成功", "31"));
        std::vector<std::string> answered{"ROOM"};
        if (row.reserve) {
            EXPECT_EQ(sizeOf(reserve), 32u << 20);
        } else {
            EXPECT_NE(ReadFileBytes(errors).find("无法建立备用空间文件" + reserve.string()),
                      std::string::npos)
                << ReadFileBytes(errors);
        }

        disk.Fill();
        const std::vector<std::string> full = IssueFromClients(port, 4, 5, "FULL");
        EXPECT_EQ(full.size(), 20u);
        answered.insert(answered.end(), full.begin(), full.end());
        const std::string reported = ReadFileBytes(errors);
        for (const std::string& id : full) {
            // Only a record that did not reach the journal is written out in full.
            EXPECT_EQ(reported.find("RegisterId=" + id + " CardNo=31") != std::string::npos, !row.reserve)
                << id;
        }
        EXPECT_EQ(reported.find("已释放备用空间文件" + reserve.string()) != std::string::npos, row.reserve)
            << reported;
        EXPECT_EQ(reported.find("未能写入记录暂存文件") != std::string::npos, !row.reserve) << reported;

        disk.MakeRoom();
        const auto roomAgain = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitUntil([&] { return AllStoredOnce(folder / "Client.mdb", answered); }, 60s))
            << NotStoredOnce(folder / "Client.mdb", answered);
        std::cout << "[ measured ] " << row.name << ": stored "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           roomAgain)
                         .count()
                  << " ms after the disk had room again\n";
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(wal) && sizeOf(wal) == 0; }, 30s)) << sizeOf(wal);
        if (row.reserve) {
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return Contains(logEntries(),
                                    "磁盘空间已恢复，已重新建立备用空间文件" + reserve.string());
                },
                30s));
            EXPECT_EQ(sizeOf(reserve), 32u << 20);

            // Full once more, with the store away, and killed before there is room: what was answered can
            // only be in the journal.
            fs::rename(folder / "Client.mdb", folder / "Client.mdb.away");
            disk.Fill();
            const std::vector<std::string> killed = IssueFromClients(port, 4, 5, "KILL");
            EXPECT_EQ(killed.size(), 20u);
            answered.insert(answered.end(), killed.begin(), killed.end());
            server->Signal(SIGKILL);
            ASSERT_TRUE(server->WaitForExit(10s).has_value());
            disk.MakeRoom();
            fs::rename(folder / "Client.mdb.away", folder / "Client.mdb");
            ASSERT_TRUE(start());
            EXPECT_TRUE(WaitUntil([&] { return AllStoredOnce(folder / "Client.mdb", answered); }, 60s))
                << NotStoredOnce(folder / "Client.mdb", answered);
            const auto stored = StoredRegisterIds(folder / "Client.mdb");
            std::cout << "[ measured ] " << row.name << ": "
                      << std::count_if(killed.begin(), killed.end(),
                                       [&](const std::string& id) { return stored.count(id) == 0; })
                      << " of " << killed.size() << " records answered on a full disk lost to a kill\n";
        }
        server->Signal(SIGTERM);
        EXPECT_EQ(server->WaitForExit(20s), std::optional<int>(0));
        simulator.Signal(SIGTERM);
        simulator.WaitForExit(5s);
    }
}

} // namespace
