// The record store's cases, run against both engines: Client.mdb (SQLite) here and a PostgreSQL server that
// the test starts itself (PostgresStoreTest.cpp). What only one engine has (Client.mdb's file forms, the
// server's connection) is tested beside: DoorlockRecordManagerTest.cpp and PostgresStoreTest.cpp.

#include "DoorlockStoreCases.h"
#include "RecordManagerSupport.h"
#include "records/RecordJournalUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"
#include "RecordStoreSupport.h"
#include "WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using TKind = TJournalEntry::TKind;

// Compares lower-cased copies, since SQLite names a table as it was written (T_Room) while
// PostgreSQL folds an unquoted name to t_room. Both parameters are taken by value, so the caller's
// strings stay as they were.
bool ContainsNoCase(std::string text, std::string part) {
    for (std::string* s : {&text, &part}) {
        // The bytes pass as unsigned char because the UTF-8 bytes of the Chinese log text would be
        // negative in a signed char, and tolower is undefined for such values.
        std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return text.find(part) != std::string::npos;
}

// The fixture makes a new engine for each test, and each engine has a temporary folder of its own,
// so no rows carry over from one test to the next.
class TSqliteEngine : public TEngine {
public:
    TSqliteEngine() { MakeRecordStore(path_); }
    std::string Name() const override { return "sqlite"; }
    std::unique_ptr<TDoorlockRecordManager> MakeManager(TLog log) override {
        return std::make_unique<TDoorlockRecordManager>(path_, log);
    }
    std::unique_ptr<TDoorlockRecordManager> MakeUnreachable(TLog log) override {
        // A folder without Client.mdb: the journal beside it can still be made.
        std::filesystem::create_directory(folder_.Path() / "empty");
        return std::make_unique<TDoorlockRecordManager>(folder_.Folder() + "empty/Client.mdb", log);
    }
    // The test database gives null as the text NULL, which becomes nullopt here. A case must
    // therefore not store that word as a value, for it would read back as null. Exec comes through
    // here too and drops the rows.
    TRows Query(const std::string& sql) override {
        TRows rows;
        for (const auto& row : TTestDatabase(path_).Rows(sql)) {
            rows.emplace_back();
            for (const std::string& value : row) {
                rows.back().push_back(value == "NULL" ? std::nullopt : std::optional<std::string>(value));
            }
        }
        return rows;
    }

private:
    // Must stay declared before path_, whose initialiser reads it; members are initialised in the
    // order of declaration.
    TTempFolder folder_;
    std::string path_ = folder_.Folder() + "Client.mdb";
};
// EngineName appends the engine's name to each test, as in
// Engines/DoorlockStoreTest.AnIssueRecordKeepsEveryValue/sqlite.
INSTANTIATE_TEST_SUITE_P(Engines, DoorlockStoreTest,
                         ::testing::Values(TEngineKind{"sqlite",
                                                       [] { return std::make_unique<TSqliteEngine>(); }}),
                         EngineName);

// What the rooms and the log hold after one operation on a store that held the given rooms.
struct TRoomCase {
    const char* Name;
    // Room number and time of each row put in beforehand; nullopt enters the row with a null time.
    std::vector<std::pair<std::string, std::optional<std::string>>> Before;
    std::function<void(TDoorlockRecordManager&)> Operation;
    // Must be listed in order of room number, as Rooms() selects them, with times in the store's
    // text form.
    TRows After;
    // The whole log expected, line for line; an empty list means that the operation may log
    // nothing.
    std::vector<std::string> Log;
};

TEST_P(DoorlockStoreTest, RoomTimesAreUpdatedAndNewRoomsEnteredWithOneLogLine) {
    // Written with its milliseconds, because Rooms() passes each time through Canonical and the
    // comparison is on text.
    const std::string t0 = "2026-12-01 08:00:00.000";
    const std::string t1 = DateTimeToStoreText(Time1);
    const std::vector<TRoomCase> cases = {
        {"update of a room with no row enters it",
         {},
         [](TDoorlockRecordManager& m) {
             m.Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", Time1)});
         },
         {{"000101", t1}},
         {"新建房间000101"}},
        {"update of a known room changes its row only",
         {{"000101", t0}, {"000102", t0}},
         [](TDoorlockRecordManager& m) {
             m.Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", Time1)});
         },
         {{"000101", t1}, {"000102", t0}},
         {}},
        {"update of a room whose time is empty",
         {{"000101", std::nullopt}},
         [](TDoorlockRecordManager& m) {
             m.Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", Time1)});
         },
         {{"000101", t1}},
         {}},
        {"a new room is entered",
         {{"000101", t0}},
         [](TDoorlockRecordManager& m) { m.Write({TJournalEntry::Room(TKind::AddRoom, "010203", Time1)}); },
         {{"000101", t0}, {"010203", t1}},
         {"新建房间010203"}},
    };
    for (const TRoomCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases share one database, so each starts by clearing the rooms of the one before.
        // That case's manager is already gone, as it lives only for one turn of the loop.
        engine_->Exec("delete from T_Room");
        for (const auto& [room, time] : c.Before) {
            engine_->Exec("insert into T_Room(RoomNo, LastCheckInTime) values('" + room + "', " +
                          (time ? "'" + *time + "'" : std::string("null")) + ")");
        }
        // Emptied before the manager opens, so that a line logged at opening would also count
        // against the case.
        EmptyLogFile(log_.FileName);
        auto manager = OpenedManager();
        c.Operation(*manager);
        // Write can return while its entry is still pending; without this wait the rows and the
        // log could be read too early.
        ASSERT_TRUE(manager->WaitUntilStored(10s));
        EXPECT_EQ(Rooms(), c.After);
        EXPECT_EQ(Log(), c.Log);
    }
}

TEST_P(DoorlockStoreTest, LookupGivesTheStoredTimeToTheMillisecondAndNoTimeForNone) {
    engine_->Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000102', null)");
    auto manager = OpenedManager();
    manager->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", Time1)});
    // Room numbers are text, not just digits, so one with Chinese characters has to come through
    // the write, the lookup and the log line unchanged.
    manager->Write({TJournalEntry::Room(TKind::UpdateRoom, "A栋1层", Time2)});

    // Asked before the wait, when the entries may be pending or already stored; the answer has to
    // be the same either way. The lookup after the wait reads what was stored.
    EXPECT_EQ(DateTimeToStoreText(LookedUpTime(*manager, "000101")), DateTimeToStoreText(Time1));
    EXPECT_EQ(DateTimeToStoreText(LookedUpTime(*manager, "A栋1层")), DateTimeToStoreText(Time2));
    EXPECT_EQ(manager->LookUpLastCheckInTime("000102").State, TRoomTimeLookup::TState::NoTime); // empty
    EXPECT_EQ(manager->LookUpLastCheckInTime("999999").State, TRoomTimeLookup::TState::NoTime); // no row
    ASSERT_TRUE(manager->WaitUntilStored(10s));
    EXPECT_EQ(DateTimeToStoreText(LookedUpTime(*manager, "000101")), DateTimeToStoreText(Time1));
    EXPECT_EQ(Log(), (std::vector<std::string>{"新建房间000101", "新建房间A栋1层"}));
}

// Client.mdb refuses the second row and logs why; the server's store, shared by desks, keeps the row that
// came first without a failure.
TEST_P(DoorlockStoreTest, EnteringAKnownRoomKeepsItsRowAndWritesNoNewRoomLine) {
    // The time is entered without milliseconds; Canonical turns 08:00:00 into 08:00:00.000 before
    // the comparison below.
    engine_->Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2026-12-01 08:00:00')");
    auto manager = OpenedManager();
    manager->Write({TJournalEntry::Room(TKind::AddRoom, "000101", Time1)});
    // Holds for Client.mdb too: a single refused row is logged and leaves the queue, unlike the
    // writes to a missing table, which stay pending.
    ASSERT_TRUE(manager->WaitUntilStored(10s));

    EXPECT_EQ(Rooms(), (TRows{{"000101", "2026-12-01 08:00:00.000"}}));
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    if (IsPostgres()) {
        EXPECT_EQ(log[0], "房间000101已存在，未新建");
    } else {
        // UNIQUE comes from SQLite's own constraint message, so only that word is looked for.
        EXPECT_NE(log[0].find("UNIQUE"), std::string::npos) << log[0];
    }
}

TEST_P(DoorlockStoreTest, AnIssueRecordKeepsEveryValue) {
    auto manager = OpenedManager();
    // The values are chosen to catch a lossy path: an apostrophe that would end a quoted SQL
    // literal, a Chinese name, and four times that all differ. The second record's card number,
    // 2712847316, is above 2147483647, the largest signed 32-bit integer.
    manager->Write({TJournalEntry::IssueCard(
        {"R-77", "0", "000101", 1, Time1, Time2, Time2 + 2.5, true, "张三 O'Brien", Time1 + 0.001})});
    manager->Write({TJournalEntry::IssueCard(
        {"", "2712847316", "000102", 1, Time2, Time1, Time1, false, "Test", Time2})});
    ASSERT_TRUE(manager->WaitUntilStored(10s));

    TRows rows = engine_->Query("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                                "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord "
                                "order by RoomNo");
    // Brings both engines to one form: PostgreSQL gives IsCopy as t or f, which becomes 1 or 0.
    for (auto& row : rows) {
        for (auto& value : row) {
            value = Canonical(value);
        }
    }
    const auto text = [](TDateTime t) { return std::optional<std::string>(DateTimeToStoreText(t)); };
    const TRows expected = {
        {"R-77", "0", "000101", "1", text(Time1), text(Time2), text(Time2 + 2.5), "1", "张三 O'Brien",
         text(Time1 + 0.001)},
        {"", "2712847316", "000102", "1", text(Time2), text(Time1), text(Time1), "0", "Test", text(Time2)},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(Log(), std::vector<std::string>{});
}

// A store without a table turns every row down alike: the writes wait as for a store that is away, and
// follow in order once the table is made.
TEST_P(DoorlockStoreTest, AMissingTableIsNamedAtOpeningAndTheWritesWaitUntilItIsThere) {
    engine_->Exec("drop table T_Room");
    auto manager = OpenedManager();
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_NE(Log()[0].find("缺少服务器所需的表或列"), std::string::npos) << Log()[0];
    EXPECT_TRUE(ContainsNoCase(Log()[0], "t_room")) << Log()[0];

    // Unknown, not NoTime: the store could not be asked, so the lookup must not claim that the
    // room has no time.
    EXPECT_EQ(manager->LookUpLastCheckInTime("000101").State, TRoomTimeLookup::TState::Unknown);
    manager->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", Time1)});
    manager->Write(
        {TJournalEntry::IssueCard({"R1", "0", "000101", 1, Time1, Time1, Time1, false, "Test", Time1})});
    EXPECT_FALSE(manager->WaitUntilStored(10s));
    // The issue record waits as well, though its own table exists, because it was written after
    // the room's entry. The count of 0 in T_IssueCardRecord below shows that it did not overtake.
    EXPECT_EQ(manager->PendingCount(), 2u);
    // The same lookup that was Unknown above now has an answer, taken from the pending entry while
    // the table is still missing.
    EXPECT_EQ(DateTimeToStoreText(LookedUpTime(*manager, "000101")), DateTimeToStoreText(Time1));

    // The start-up line, the lookup's own, and one that says the writes wait.
    auto log = Log();
    // Two waiting writes add one line between them, and the lookup answered from the pending entry
    // adds none.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(ContainsNoCase(log[1], "t_room")) << log[1];
    EXPECT_NE(log[2].find("记录库暂时无法使用"), std::string::npos) << log[2];
    EXPECT_TRUE(ContainsNoCase(log[2], "t_room")) << log[2];
    EXPECT_EQ(engine_->Query("select count(*) from T_IssueCardRecord"), (TRows{{"0"}}));

    engine_->Exec(SchemaStatement("CREATE TABLE T_Room", IsPostgres() ? "postgresql" : "sqlite"));
    // Nothing here prompts the manager after the table is made; it has to try again by itself,
    // hence the longer limit.
    ASSERT_TRUE(WaitUntil([&] { return manager->PendingCount() == 0; }, 30s));
    EXPECT_EQ(Rooms(), (TRows{{"000101", DateTimeToStoreText(Time1)}}));
    EXPECT_EQ(engine_->Query("select RegisterId from T_IssueCardRecord"), (TRows{{"R1"}}));
    log = Log();
    // The three lines from before, then the recovery, then the new room, whose line appears only
    // once its row is really entered.
    ASSERT_EQ(log.size(), 5u) << ::testing::PrintToString(log);
    EXPECT_NE(log[3].find("记录库已恢复"), std::string::npos) << log[3];
    EXPECT_EQ(log[4], "新建房间000101");
}

// The writes wait in the journal rather than failing one by one; a lookup says it cannot tell.
TEST_P(DoorlockStoreTest, AnUnreachableDatabaseIsLoggedAtOpeningAndItsWritesWait) {
    auto manager = engine_->MakeUnreachable(TLog(&log_));
    manager->Open();
    EXPECT_EQ(manager->LookUpLastCheckInTime("000102").State, TRoomTimeLookup::TState::Unknown);
    manager->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", Time1)});
    // An update and an entry for the same room stay two entries; pending writes are not merged,
    // which makes the count below 3.
    manager->Write({TJournalEntry::Room(TKind::AddRoom, "000101", Time1)});
    manager->Write(
        {TJournalEntry::IssueCard({"R1", "0", "000101", 1, Time1, Time1, Time1, false, "Test", Time1})});
    EXPECT_EQ(DateTimeToStoreText(LookedUpTime(*manager, "000101")), DateTimeToStoreText(Time1));
    EXPECT_FALSE(manager->WaitUntilStored(10s));
    EXPECT_EQ(manager->PendingCount(), 3u);

    // The start-up line and the lookup's own.
    const auto log = Log();
    // Neither the three waiting writes nor the second lookup, answered from the pending entries,
    // adds a line.
    ASSERT_EQ(log.size(), 2u);
    for (const std::string& entry : log) {
        EXPECT_NE(entry.find("无法打开"), std::string::npos) << entry;
    }
}

TEST_P(DoorlockStoreTest, ALookupAndARecordAtTheSameMomentBothComplete) {
    auto manager = OpenedManager();
    // Written before the threads start, so that each lookup has a time to find, be it pending or
    // stored.
    manager->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", Time1)});
    constexpr int Rounds = 40;
    std::atomic<int> rightTimes = 0;
    std::thread lookups([&] {
        for (int i = 0; i < Rounds; ++i) {
            // The comparison adds 1 when the time is right and 0 when not, so the total equals
            // Rounds only if no lookup went wrong.
            rightTimes += DateTimeToStoreText(LookedUpTime(*manager, "000101")) == DateTimeToStoreText(Time1);
        }
    });
    std::thread records([&] {
        for (int i = 0; i < Rounds; ++i) {
            manager->Write(
                {TJournalEntry::IssueCard({std::string("R").append(std::to_string(i)), "1", "000101", 1,
                                           Time1, Time1, Time1, true, "Test", Time2})});
        }
    });
    // Both threads use the manager and the locals by reference, so they must end before the
    // results are checked and before an ASSERT can leave the test.
    lookups.join();
    records.join();
    EXPECT_EQ(rightTimes, Rounds);
    ASSERT_TRUE(manager->WaitUntilStored(10s));
    EXPECT_EQ(engine_->Query("select count(*) from T_IssueCardRecord"), (TRows{{std::to_string(Rounds)}}));
    // The one line comes from the room's first write; a lookup or record that failed and logged it
    // would show up here.
    EXPECT_EQ(Log(), std::vector<std::string>{"新建房间000101"});
}

} // namespace
