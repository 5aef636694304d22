#include "common/DateTimeUnit.h"
#include "FileMode.h"
#include "LogReader.h"
#include "RecordManagerSupport.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/JournalKeeperUnit.h"
#include "records/LogFileUnit.h"
#include "records/RecordJournalUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"
#include "RecordStoreSupport.h"
#include "TempFolder.h"
#include "WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The odd seconds and 123 milliseconds make a lost or rounded fraction visible. Adding a whole
// number moves it by days: March5 + 1 is 2024-03-06 14:07:59.123.
const TDateTime March5 = EncodeDateTime(2024, 3, 5, 14, 7, 59, 123);
using TKind = TJournalEntry::TKind;

// The issue record of a new card for room 000101 whose every time is March5.
TJournalEntry Issued(const std::string& registerId, const std::string& cardNo) {
    // The values go by position: RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,
    // CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime. The three equal times in the
    // middle can be swapped without a compile error.
    return TJournalEntry::IssueCard(
        {registerId, cardNo, "000101", 1, March5, March5, March5, false, "G", March5});
}

// A log, a record-store file made from the schema and a store over it; Open is the test's to call.
// Paths reach the store joined with '/', as the program joins its folder and file names on every system.
class DoorlockRecordManagerTest : public ::testing::Test {
protected:
    DoorlockRecordManagerTest() : log_((folder_.Path() / "test.LOG").string()) {}

    std::filesystem::path DatabasePath() const { return folder_.Path() / "Client.mdb"; }
    std::vector<std::string> Entries() const { return ReadLogEntries(log_.FileName); }
    std::unique_ptr<TDoorlockRecordManager> OpenStore() {
        auto store = std::make_unique<TDoorlockRecordManager>(DatabasePath().generic_string(), TLog(&log_));
        store->Open();
        return store;
    }

    // Must stay declared before log_: members are built in this order, and log_ takes its file
    // name from folder_. Destruction runs the other way, so the folder outlives the log.
    TTempFolder folder_;
    TLogFile log_;
};

TEST_F(DoorlockRecordManagerTest, RoomTimesReadBackAsWrittenAndUnknownOrEmptyOnesHaveNoTime) {
    MakeRecordStore(DatabasePath());
    auto store = OpenStore();
    TTestDatabase db(DatabasePath());
    // Together with 000101, which has no row yet, this gives three ways to have no time: no row,
    // NULL and an empty text.
    db.Execute("insert into T_Room values ('null', NULL), ('empty', '')");

    for (const char* room : {"000101", "null", "empty"}) {
        const TRoomTimeLookup found = store->LookUpLastCheckInTime(room);
        EXPECT_EQ(found.State, TRoomTimeLookup::TState::NoTime) << room;
        EXPECT_EQ(found.Time, 0) << room;
    }

    // A room with no row gains one, named in the log; a second update changes it and logs nothing.
    store->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", March5)});
    // The last millisecond of a year: rounding up by a single millisecond would show as 2032.
    const TDateTime later = EncodeDateTime(2031, 12, 31, 23, 59, 59, 999);
    store->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", later)});
    EXPECT_EQ(DecodeDateTime(LookedUpTime(*store, "000101")).Millisecond, 999);
    // Compared exactly here and again after WaitUntilStored, so the answer may not shift when the
    // time has gone through its stored text.
    EXPECT_EQ(LookedUpTime(*store, "000101"), later);
    ASSERT_TRUE(store->WaitUntilStored(10s));
    EXPECT_EQ(LookedUpTime(*store, "000101"), later);
    EXPECT_EQ(db.Rows("select RoomNo, LastCheckInTime from T_Room where RoomNo='000101'"),
              (std::vector<std::vector<std::string>>{{"000101", "2031-12-31 23:59:59.999"}}));
    EXPECT_EQ(Entries(), std::vector<std::string>{"新建房间000101"});
}

TEST_F(DoorlockRecordManagerTest, StoredTimesAreReadInEachAcceptedForm) {
    MakeRecordStore(DatabasePath());
    auto store = OpenStore();
    TTestDatabase db(DatabasePath());
    using TState = TRoomTimeLookup::TState;
    // The state defaults to Found, so only the rows without a usable time name one.
    struct TRow {
        const char* stored; // an SQL literal
        TDateTime expected;
        TState state = TState::Found;
    } const rows[] = {
        {"'2024-03-05 14:07:59.123'", March5},
        {"'2024-03-05 14:07:59'", EncodeDateTime(2024, 3, 5, 14, 7, 59)},
        {"'2024-03-05T14:07:59.5'", EncodeDateTime(2024, 3, 5, 14, 7, 59, 500)},
        {"45356.5", EncodeDateTime(2024, 3, 5, 12, 0, 0)},
        {"'45356.25'", EncodeDateTime(2024, 3, 5, 6, 0, 0)},
        {"0", 0, TState::NoTime},
        {"'not a time'", 0, TState::Unknown},          // unreadable: logged, and the lookup cannot tell
        {"'2024-02-30 10:00:00'", 0, TState::Unknown}, // no such day
    };
    for (const TRow& row : rows) {
        // The one row is replaced in each round through a second connection while the store stays
        // open, so the lookup must see the new value and not an earlier answer. The literal is
        // spliced in unquoted, which lets a row give a number such as 45356.5 or a quoted text.
        db.Execute("delete from T_Room; insert into T_Room values ('r', " + std::string(row.stored) + ")");
        const TRoomTimeLookup found = store->LookUpLastCheckInTime("r");
        EXPECT_EQ(found.State, row.state) << row.stored;
        // The tolerance is in days: 1e-9 of a day is about 0.09 ms, well below the millisecond
        // that the stored text can express.
        EXPECT_NEAR(found.Time, row.expected, 1e-9) << row.stored;
    }
    const auto entries = Entries();
    // Eight lookups leave two entries. The first one quotes 'not a time', so the six rows before
    // it, the plain 0 included, logged nothing.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find("'not a time'"), std::string::npos) << entries[0];
}

TEST_F(DoorlockRecordManagerTest, AnIssueRecordIsStoredWithEveryValueAsGiven) {
    MakeRecordStore(DatabasePath());
    auto store = OpenStore();
    // Text that would break a statement built by concatenation is stored verbatim.
    const std::string hostile = "x'); drop table T_Room; --\"\t\x01\r\n王";
    // Long enough to show a cut at some fixed column or buffer length.
    const std::string longName(16384, 'N');
    store->Write(
        {TJournalEntry::IssueCard({hostile, "-9223372036854775808", "000101", 1, March5, 45356.25, 45358.5,
                                   true, longName, EncodeDateTime(2024, 3, 5, 14, 8, 0, 7)})});
    // The other extreme: empty texts and three zero times. The zeros are not treated alike, as the
    // checks on rows[1] show.
    store->Write({TJournalEntry::IssueCard({"", "0", "", 1, 0, 0, 0, false, "Test", March5})});
    ASSERT_TRUE(store->WaitUntilStored(10s));

    TTestDatabase db(DatabasePath());
    // Values come back as text, so "1" alone would not tell a number from a string; typeof shows
    // the type SQLite really stored. Ordering by rowid gives the order of insertion.
    const auto rows =
        db.Rows("select RegisterId, CardNo, RoomNo, CardType, typeof(CardType), LastCheckInTime, "
                "CheckInTime, CheckOutTime, IsCopy, typeof(IsCopy), GuestName, OpratingTime "
                "from T_IssueCardRecord order by rowid");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{hostile, "-9223372036854775808", "000101", "1", "integer",
                                                 "2024-03-05 14:07:59.123", "2024-03-05 06:00:00.000",
                                                 "2024-03-07 12:00:00.000", "1", "integer", longName,
                                                 "2024-03-05 14:08:00.007"}));
    EXPECT_EQ(rows[1][1], "0");
    // A start of 0 is a card refused before its start was known: stored empty.
    EXPECT_EQ(rows[1][5], "NULL");
    // Zero is a real point in time for CheckInTime, the day from which TDateTime counts, and is
    // stored as such. Only LastCheckInTime turns 0 into NULL.
    EXPECT_EQ(rows[1][6], "1899-12-30 00:00:00.000");
    EXPECT_EQ(rows[1][8], "0");
    // Issuing a card does not enter its room; rows of T_Room come from the room entries alone.
    EXPECT_EQ(db.Rows("select count(*) from T_Room")[0][0], "0");
    EXPECT_TRUE(Entries().empty());
}

// The room's second row is refused: its time moves to the journal's refused rows and still answers the
// room's lookups, across a restart too, until a later time of the room is stored.
TEST_F(DoorlockRecordManagerTest,
       ARoomTimeRefusedByTheUniqueKeyIsKeptAndAnswersLookupsUntilALaterOneIsStored) {
    MakeRecordStore(DatabasePath());
    auto store = OpenStore();
    store->Write({TJournalEntry::Room(TKind::AddRoom, "000101", March5)});
    store->Write({TJournalEntry::Room(TKind::AddRoom, "000101", March5 + 1)});
    ASSERT_TRUE(store->WaitUntilStored(10s));

    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "新建房间000101");
    EXPECT_NE(entries[1].find("UNIQUE"), std::string::npos) << entries[1];
    EXPECT_NE(entries[1].find("拒收记录表"), std::string::npos) << entries[1];
    EXPECT_NE(entries[1].find("RoomNo=000101 LastCheckInTime=2024-03-06 14:07:59.123"), std::string::npos)
        << entries[1];
    EXPECT_EQ(LookedUpTime(*store, "000101"), March5 + 1);
    store.reset();
    {
        TRecordJournal journal(JournalFileNameFor(DatabasePath().generic_string()));
        EXPECT_TRUE(journal.Load().empty());
        const std::vector<TRefusedWrite> refused = journal.LoadRefused();
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].Entry.Kind, TKind::AddRoom);
        EXPECT_EQ(refused[0].Entry.Record.LastCheckInTime, March5 + 1);
        EXPECT_TRUE(refused[0].AnswersLookups);
        EXPECT_NE(refused[0].Reason.find("UNIQUE"), std::string::npos) << refused[0].Reason;
    }

    store = OpenStore();
    EXPECT_EQ(LookedUpTime(*store, "000101"), March5 + 1);
    store->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", March5 + 2)});
    ASSERT_TRUE(store->WaitUntilStored(10s));
    store.reset();
    store = OpenStore();
    EXPECT_EQ(LookedUpTime(*store, "000101"), March5 + 2);
    EXPECT_EQ(TTestDatabase(DatabasePath()).Rows("select LastCheckInTime from T_Room"),
              (std::vector<std::vector<std::string>>{{"2024-03-07 14:07:59.123"}}));
}

// "新建房间" once per room entered, by the writer once the database holds the room's row: not while the
// writes wait for a store that is away, and never for a row the store refuses.
TEST_F(DoorlockRecordManagerTest, ANewRoomIsNamedOnlyOnceTheDatabaseHoldsItsRow) {
    struct TRow {
        const char* name;
        bool storeThere;
        TKind kind;
        const char* rooms; // what T_Room holds before the writes
        int writes;        // of the room's time, one after the other
        bool named;
    } const rows[] = {
        {"the store there", true, TKind::UpdateRoom, "", 1, true},
        {"the store away while both writes wait", false, TKind::UpdateRoom, "", 2, true},
        {"a room entered whose row the store already holds, without a time", true, TKind::AddRoom,
         "('000101', NULL)", 1, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(DatabasePath());
        std::filesystem::remove(JournalFileNameFor(DatabasePath().generic_string()));
        const std::size_t before = Entries().size(); // the earlier rows' entries
        const auto makeStore = [&] {
            MakeRecordStore(DatabasePath());
            if (*row.rooms != '\0') {
                TTestDatabase(DatabasePath()).Execute(std::string("insert into T_Room values ") + row.rooms);
            }
        };
        if (row.storeThere) {
            makeStore();
        }
        auto store = OpenStore();
        for (int i = 0; i < row.writes; ++i) {
            store->Write({TJournalEntry::Room(row.kind, "000101", March5 + i)});
        }
        if (!row.storeThere) {
            EXPECT_EQ(store->PendingCount(), static_cast<size_t>(row.writes));
            std::vector<std::string> waiting = Entries();
            waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(before));
            EXPECT_TRUE(std::none_of(waiting.begin(), waiting.end(),
                                     [](const std::string& e) { return e.rfind("新建房间", 0) == 0; }));
            makeStore();
        }
        ASSERT_TRUE(WaitUntil([&] { return store->PendingCount() == 0; }, 30s));
        std::vector<std::string> named;
        std::vector<std::string> refused;
        const std::vector<std::string> entries = Entries();
        for (auto entry = entries.begin() + static_cast<std::ptrdiff_t>(before); entry != entries.end();
             ++entry) {
            if (entry->rfind("新建房间", 0) == 0) {
                named.push_back(*entry);
            } else if (entry->rfind("记录库拒绝了这条记录", 0) == 0) {
                refused.push_back(*entry);
            }
        }
        EXPECT_EQ(named, row.named ? std::vector<std::string>{"新建房间000101"} : std::vector<std::string>{});
        ASSERT_EQ(refused.size(), row.named ? 0u : 1u);
        if (!row.named) {
            EXPECT_NE(refused[0].find("UNIQUE constraint failed: T_Room.RoomNo"), std::string::npos)
                << refused[0];
        }
        EXPECT_EQ(LookedUpTime(*store, "000101"), March5 + (row.writes - 1));
    }
}

// A lookup that failed leaves the database alone for a while; a copy card's lookup asks it again at once,
// so the first copy card after the database is back finds the room's time, and lookups ask it from then on.
TEST_F(DoorlockRecordManagerTest, ACopyCardsLookupAsksAgainAtOnceAfterAFailure) {
    using TRetry = TDoorlockRecordManager::TLookupRetry;
    auto store = OpenStore(); // no Client.mdb
    // Without a file this fails and starts the pause in which ordinary lookups do not ask the
    // database.
    EXPECT_EQ(store->LookUpLastCheckInTime("000101", TRetry::AtOnce).State, TRoomTimeLookup::TState::Unknown);
    MakeRecordStore(DatabasePath());
    TTestDatabase(DatabasePath()).Execute("insert into T_Room values ('000101', '2024-03-05 14:07:59.123')");
    // The row is in place by now, but the pause from the failure above still holds, so the answer
    // is Unknown rather than NoTime.
    EXPECT_EQ(store->LookUpLastCheckInTime("000101").State, TRoomTimeLookup::TState::Unknown);
    const TRoomTimeLookup copy = store->LookUpLastCheckInTime("000101", TRetry::AtOnce);
    EXPECT_EQ(copy.State, TRoomTimeLookup::TState::Found);
    EXPECT_EQ(copy.Time, March5);
    // The successful AtOnce lookup has ended the pause, so the same call that gave Unknown before
    // now finds the time.
    EXPECT_EQ(store->LookUpLastCheckInTime("000101").State, TRoomTimeLookup::TState::Found);
}

// What lies at Client.mdb when the server starts, and a word its one start-up entry must hold.
struct TUnusableFile {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits,
    // as GoogleTest requires.
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* startUpWord;
};

class UnusableStoreTest : public DoorlockRecordManagerTest,
                          public ::testing::WithParamInterface<TUnusableFile> {};

TEST_P(UnusableStoreTest, OneStartUpEntryThenTheWritesWaitAndAFileMadeLaterTakesThem) {
    // The file has to be there before OpenStore, because the start-up entry comes from what Open
    // finds.
    GetParam().make(DatabasePath());
    auto store = OpenStore();
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_NE(Entries()[0].find(GetParam().startUpWord), std::string::npos) << Entries()[0];

    EXPECT_EQ(store->LookUpLastCheckInTime("000101").State, TRoomTimeLookup::TState::Unknown);
    store->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", March5)});
    store->Write({Issued("R1", "31")});
    // A write that waits is found by the lookup at once.
    EXPECT_EQ(LookedUpTime(*store, "000101"), March5);
    // The result is left unchecked because nothing can be stored yet. The wait gives the writer
    // time for repeated attempts, and after it both writes must still be pending.
    store->WaitUntilStored(10s);
    EXPECT_EQ(store->PendingCount(), 2u);
    for (const std::string& entry : Entries()) {
        // The room has no row yet and the caller did not call it new, so naming it now would be
        // too early.
        EXPECT_EQ(entry.find("新建房间"), std::string::npos);
    }
    // Said once, however often the writer tries again.
    const auto entries = Entries();
    const auto away = std::count_if(entries.begin(), entries.end(), [](const std::string& entry) {
        return entry.find("记录库暂时无法使用") != std::string::npos;
    });
    // None is fine as well, since the start-up entry has already told of the trouble.
    EXPECT_LE(away, 1) << ::testing::PrintToString(entries);

    // The operator puts a good file in place; the writer finds it and hands the writes on in order.
    std::filesystem::remove(DatabasePath());
    MakeRecordStore(DatabasePath());
    ASSERT_TRUE(WaitUntil([&] { return store->PendingCount() == 0; }, 30s));
    EXPECT_EQ(LookedUpTime(*store, "000101"), March5);
    EXPECT_EQ(TTestDatabase(DatabasePath()).Rows("select RegisterId from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"R1"}}));
    // The writer names the room once its row is entered, after anything it logged about the
    // database itself.
    EXPECT_EQ(Entries().back(), "新建房间000101");
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableStoreTest,
    ::testing::Values(
        TUnusableFile{"Missing", [](const std::filesystem::path&) {}, "Client.mdb"},
        TUnusableFile{"Text",
                      [](const std::filesystem::path& p) { WriteFileBytes(p, std::string(4096, 't')); },
                      "不是 SQLite 数据库"},
        TUnusableFile{"Jet",
                      [](const std::filesystem::path& p) {
                          // The length is given because the text starts with a zero byte: without
                          // it the string would end at once and be empty. 4 leading bytes, 15
                          // letters and spaces and 1 closing zero make 20.
                          WriteFileBytes(p, std::string("\x00\x01\x00\x00Standard Jet DB\x00", 20) +
                                                std::string(2048, '\0'));
                      },
                      "Jet"},
        // SQLite opens an empty file as an empty database: one without the tables, not one that refuses.
        TUnusableFile{"Empty", [](const std::filesystem::path& p) { WriteFileBytes(p, ""); }, "T_Room"},
        TUnusableFile{"NoRoomTable",
                      [](const std::filesystem::path& p) {
                          // Leaves a valid database that still has its other table, so a check
                          // that only opens the file would not notice.
                          MakeRecordStore(p);
                          TTestDatabase(p).Execute("drop table T_Room");
                      },
                      "T_Room"}),
    [](const auto& parameter) { return std::string(parameter.param.name); });

TEST_F(DoorlockRecordManagerTest, ALookupAndARecordFromTwoThreadsAtOnceBothComplete) {
    MakeRecordStore(DatabasePath());
    auto store = OpenStore();
    // Written before the thread starts, so no lookup can run ahead of it and March5 is the one
    // right answer throughout.
    store->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", March5)});
    std::atomic<int> wrongLookups = 0;
    std::thread lookups([&] {
        for (int i = 0; i < 300; ++i) {
            if (LookedUpTime(*store, "000101") != March5) {
                ++wrongLookups;
            }
        }
    });
    // Each write is a call of its own, so the journal, the writer and the lookups keep crossing. A
    // lost or doubled record would change the count of 300 below.
    for (int i = 0; i < 300; ++i) {
        store->Write({Issued("R", std::to_string(i))});
    }
    lookups.join();
    EXPECT_EQ(wrongLookups, 0);
    ASSERT_TRUE(store->WaitUntilStored(10s));
    EXPECT_EQ(TTestDatabase(DatabasePath()).Rows("select count(*) from T_IssueCardRecord")[0][0], "300");
    EXPECT_EQ(Entries(), std::vector<std::string>{"新建房间000101"});
}

TEST_F(DoorlockRecordManagerTest, ADatabaseHeldBusyByAnotherConnectionBrieflyLosesNoRecord) {
    MakeRecordStore(DatabasePath());
    auto store = OpenStore();
    TTestDatabase other(DatabasePath());
    // An immediate transaction takes the write lock at once, so the store's writer is held up
    // until the commit.
    other.Execute("begin immediate; insert into T_Room values ('held', NULL)");
    std::thread release([&] {
        // A quarter of the busy timeout: long enough to make the writer wait, short enough that
        // the wait ends well before SQLite would report an error.
        std::this_thread::sleep_for(std::chrono::milliseconds(SqliteBusyTimeoutMs / 4));
        other.Execute("commit");
    });
    store->Write({Issued("R1", "31")});
    // The connection is used by both threads, so the release must have finished before this one
    // queries it.
    release.join();
    ASSERT_TRUE(store->WaitUntilStored(10s));
    EXPECT_EQ(other.Rows("select RegisterId from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"R1"}}));
    // GoogleTest builds the message only when the check fails, so front is not called on an empty
    // list.
    EXPECT_TRUE(Entries().empty()) << Entries().front();
}

TEST_F(DoorlockRecordManagerTest, ARecordTheDatabaseCouldNotTakeIsStoredInOrderOnceItCan) {
    MakeRecordStore(DatabasePath());
    auto store = OpenStore();
    TTestDatabase other(DatabasePath());
    // Held until the explicit commit below, so the writer's attempt runs through its whole busy
    // timeout and fails.
    other.Execute("begin exclusive");
    const auto started = std::chrono::steady_clock::now();
    store->Write({Issued("R1", "31")});
    // The caller never waits for the database: the record is durable in the journal already.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(SqliteBusyTimeoutMs));
    // The first entry marks the end of that failed attempt. Committing earlier would let the write
    // through without the failure under test.
    ASSERT_TRUE(WaitUntil([&] { return !Entries().empty(); }, 20s));
    EXPECT_NE(Entries()[0].find("locked"), std::string::npos) << Entries()[0];
    EXPECT_EQ(store->PendingCount(), 1u);
    other.Execute("commit");

    // R1 may still wait for its next attempt at this moment although the lock is gone. R2 must
    // queue behind it and not overtake.
    store->Write({Issued("R2", "32")});
    ASSERT_TRUE(WaitUntil([&] { return store->PendingCount() == 0; }, 30s));
    EXPECT_EQ(other.Rows("select RegisterId from T_IssueCardRecord order by rowid"),
              (std::vector<std::vector<std::string>>{{"R1"}, {"R2"}}));
    EXPECT_NE(Entries().back().find("记录库已恢复"), std::string::npos) << Entries().back();
}

TEST_F(DoorlockRecordManagerTest, ARecordTheDatabaseRefusesIsKeptInTheJournalReportedOnceAndNotTriedAgain) {
    TTestDatabase db(DatabasePath());
    // The record table differs from the store's on purpose: it refuses the RegisterId 'bad'.
    db.Execute(SchemaStatement("CREATE TABLE T_Room") +
               ";create table T_IssueCardRecord (RegisterId text check (RegisterId <> 'bad'), CardNo text, "
               "RoomNo text, CardType integer, LastCheckInTime datetime, CheckInTime datetime, "
               "CheckOutTime datetime, IsCopy boolean, GuestName text, OpratingTime datetime)");
    auto store = OpenStore();
    store->Write({Issued("good1", "30")});
    store->Write({TJournalEntry::IssueCard(
        {"bad", "31", "000101", 1, March5, 45356.25, 45358.5, true, "王五", March5})});
    store->Write({Issued("good2", "32")});
    ASSERT_TRUE(store->WaitUntilStored(10s));
    EXPECT_EQ(db.Rows("select RegisterId from T_IssueCardRecord order by rowid"),
              (std::vector<std::vector<std::string>>{{"good1"}, {"good2"}}));
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_NE(Entries()[0].find("CHECK constraint"), std::string::npos) << Entries()[0];
    EXPECT_NE(Entries()[0].find("RegisterId=bad CardNo=31"), std::string::npos) << Entries()[0];
    // The journal's files deleted while the server runs: the journal made anew keeps the refused row too.
    const std::string journalFile = JournalFileNameFor(DatabasePath().generic_string());
    for (const char* part : {"", "-wal", "-shm"}) {
        std::filesystem::remove(journalFile + part);
    }
    store->Write({Issued("good3", "33")});
    ASSERT_TRUE(store->WaitUntilStored(10s));
    ASSERT_TRUE(std::filesystem::exists(journalFile));
    store.reset();

    TRecordJournal journal(journalFile);
    EXPECT_TRUE(journal.Load().empty());
    const std::vector<TRefusedWrite> refused = journal.LoadRefused();
    ASSERT_EQ(refused.size(), 1u);
    const TIssueCardRecord& r = refused[0].Entry.Record;
    EXPECT_EQ(refused[0].Entry.Kind, TKind::IssueCardRecord);
    EXPECT_EQ(IssueCardRecordText(r),
              "RegisterId=bad CardNo=31 RoomNo=000101 CardType=1 "
              "LastCheckInTime=2024-03-05 14:07:59.123 CheckInTime=2024-03-05 "
              "06:00:00.000 CheckOutTime=2024-03-07 12:00:00.000 IsCopy=1 GuestName=王五 "
              "OpratingTime=2024-03-05 14:07:59.123");
    EXPECT_NE(refused[0].Reason.find("CHECK constraint"), std::string::npos) << refused[0].Reason;
    EXPECT_FALSE(refused[0].Substituted);
}

// Rows replayed from the journal reach the database as one batch: the rows before the refused one are
// stored first, the refused one is kept in the journal, and the rows after it follow, all in order.
TEST_F(DoorlockRecordManagerTest, ARowRefusedInsideABatchIsKeptAndTheRowsAroundItAreStoredInOrder) {
    auto store = OpenStore(); // no Client.mdb: the writes wait in the journal
    for (const char* registerId : {"good1", "bad", "good2", "good3"}) {
        store->Write({Issued(registerId, "30")});
    }
    store.reset();

    TTestDatabase db(DatabasePath());
    db.Execute(SchemaStatement("CREATE TABLE T_Room") +
               ";create table T_IssueCardRecord (RegisterId text check (RegisterId <> 'bad'), CardNo text, "
               "RoomNo text, CardType integer, LastCheckInTime datetime, CheckInTime datetime, "
               "CheckOutTime datetime, IsCopy boolean, GuestName text, OpratingTime datetime)");
    store = OpenStore();
    ASSERT_TRUE(store->WaitUntilStored(10s));
    EXPECT_EQ(db.Rows("select RegisterId from T_IssueCardRecord order by rowid"),
              (std::vector<std::vector<std::string>>{{"good1"}, {"good2"}, {"good3"}}));
    std::vector<std::string> refusals;
    for (const std::string& entry : Entries()) {
        if (entry.rfind("记录库拒绝了这条记录", 0) == 0) {
            refusals.push_back(entry);
        }
    }
    ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(Entries());
    EXPECT_NE(refusals[0].find("RegisterId=bad CardNo=30"), std::string::npos) << refusals[0];
    store.reset();

    TRecordJournal journal(JournalFileNameFor(DatabasePath().generic_string()));
    EXPECT_TRUE(journal.Load().empty());
    const std::vector<TRefusedWrite> refused = journal.LoadRefused();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].Entry.Record.RegisterId, "bad");
    EXPECT_NE(refused[0].Reason.find("CHECK constraint"), std::string::npos) << refused[0].Reason;
}

// A kill or a store that stays away: what is journaled is stored by the next start, once, in order, also
// a record whose commit happened just before the kill left it in the journal.
TEST_F(DoorlockRecordManagerTest, WritesStillWaitingAtReleaseAreStoredOnceByTheNextStart) {
    auto store = OpenStore(); // no Client.mdb
    store->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", March5)});
    store->Write({TJournalEntry::IssueCard(
        {"R1", "31", "000101", 1, March5, 45356.25, 45358.5, true, "王五", March5})});
    store->Write({TJournalEntry::IssueCard(
        {"R2", "32", "000101", 1, March5, 45356.25, 45358.5, true, "王五", March5})});
    store.reset();
    EXPECT_EQ(Entries().back(), "3条记录尚未写入记录库，保存在" +
                                    (folder_.Path() / "RecordJournal.db").generic_string() +
                                    "中，下次启动时写入");

    MakeRecordStore(DatabasePath());
    TTestDatabase db(DatabasePath());
    db.Execute("insert into T_IssueCardRecord values ('R1', '31', '000101', 1, '2024-03-05 14:07:59.123', "
               "'2024-03-05 06:00:00.000', '2024-03-07 12:00:00.000', 1, '王五', '2024-03-05 14:07:59.123')");
    store = OpenStore();
    EXPECT_EQ(LookedUpTime(*store, "000101"), March5);
    ASSERT_TRUE(store->WaitUntilStored(10s));
    EXPECT_EQ(
        db.Rows("select RegisterId, CardNo, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName "
                "from T_IssueCardRecord order by rowid"),
        (std::vector<std::vector<std::string>>{
            {"R1", "31", "2024-03-05 14:07:59.123", "2024-03-05 06:00:00.000", "2024-03-07 12:00:00.000", "1",
             "王五"},
            {"R2", "32", "2024-03-05 14:07:59.123", "2024-03-05 06:00:00.000", "2024-03-07 12:00:00.000", "1",
             "王五"}}));
    EXPECT_EQ(db.Rows("select RoomNo, LastCheckInTime from T_Room"),
              (std::vector<std::vector<std::string>>{{"000101", "2024-03-05 14:07:59.123"}}));
    store.reset();
    EXPECT_TRUE(TRecordJournal(JournalFileNameFor(DatabasePath().generic_string())).Load().empty());
}

TEST_F(DoorlockRecordManagerTest, TheJournalIsPrivateToItsGroupAndToOneServer) {
    auto store = OpenStore();
    store->Write({TJournalEntry::Room(TKind::AddRoom, "000101", March5)});
    const auto journal = folder_.Path() / "RecordJournal.db";
    ASSERT_TRUE(std::filesystem::exists(journal));
    if (const std::optional<unsigned> mode = PermissionBits(journal)) {
        EXPECT_EQ(*mode, 0640u);
    }
    // A second server on the same folder would hand the same writes to the store twice.
    EXPECT_THROW(TRecordJournal{journal.generic_string()}, EJournalError);
}

// The journal's reserve of disk space lies beside it from the first start, for a full disk to give back to
// the journal; it stays when the store closes, for the next run.
TEST_F(DoorlockRecordManagerTest, TheJournalKeepsItsDiskReserveBesideIt) {
    MakeRecordStore(DatabasePath());
    const auto reserve = folder_.Path() / "RecordJournal.reserve";
    EXPECT_EQ(JournalReserveFileNameFor(JournalFileNameFor(DatabasePath().generic_string())),
              reserve.generic_string());
    auto store = OpenStore();
    ASSERT_TRUE(std::filesystem::exists(reserve));
    EXPECT_EQ(std::filesystem::file_size(reserve), TJournalKeeper::ReserveBytes);
    store.reset();
    EXPECT_EQ(std::filesystem::file_size(reserve), TJournalKeeper::ReserveBytes);
    EXPECT_TRUE(Entries().empty()) << Entries()[0];
}

// Another program holds the database for writing: lookups still read it at once through their own
// connection, and the writes wait in the journal until the lock is gone.
TEST_F(DoorlockRecordManagerTest, ADatabaseLockedForWritingStillAnswersLookupsAndTheWritesFollow) {
    MakeRecordStore(DatabasePath());
    TTestDatabase other(DatabasePath());
    // Committed before the lock is taken, so it belongs to what readers may see. The row 'held'
    // below stays uncommitted.
    other.Execute("insert into T_Room values ('000102', '2024-03-05 14:07:59.123')");
    auto store = OpenStore();
    other.Execute("begin exclusive; insert into T_Room values ('held', NULL)");
    store->Write({TJournalEntry::Room(TKind::UpdateRoom, "000101", March5 + 1)});
    const auto started = std::chrono::steady_clock::now();
    // The two lookups take different ways: 000102 is read from the locked database, 000101 has no
    // row there and is answered from the waiting write.
    EXPECT_EQ(LookedUpTime(*store, "000102"), March5);
    EXPECT_EQ(LookedUpTime(*store, "000101"), March5 + 1);
    // Both lookups together must stay under the limit, so neither may have sat out a wait for the
    // lock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, TDoorlockRecordManager::LookupWait);
    ASSERT_TRUE(WaitUntil([&] { return !Entries().empty(); }, 30s));
    EXPECT_NE(Entries()[0].find("locked"), std::string::npos) << Entries()[0];
    other.Execute("commit");
    ASSERT_TRUE(WaitUntil([&] { return store->PendingCount() == 0; }, 30s));
    EXPECT_EQ(other.Rows("select LastCheckInTime from T_Room where RoomNo = '000101'"),
              (std::vector<std::vector<std::string>>{{"2024-03-06 14:07:59.123"}}));
}

TEST(StoreTextTest, TimesRoundTripToTheMillisecond) {
    for (const TDateTime value :
         {0.0, March5, EncodeDateTime(2008, 5, 20, 13, 30), EncodeDateTime(9999, 12, 31, 23, 59, 59, 999),
          IncMinutes(EncodeDateTime(2008, 5, 20, 0, 10), -30)}) {
        const std::string text = DateTimeToStoreText(value);
        EXPECT_EQ(DateTimeToStoreText(StoreTextToDateTime(text)), text);
        EXPECT_NEAR(StoreTextToDateTime(text), value, 0.5 / 86400000) << text;
    }
    const std::pair<TDateTime, const char*> texts[] = {
        {IncMinutes(EncodeDateTime(2008, 5, 20, 0, 10), -30), "2008-05-19 23:40:00.000"},
        {0.0, "1899-12-30 00:00:00.000"},
        {EncodeDateTime(1, 1, 1, 0, 0, 0, 5), "0001-01-01 00:00:00.005"},
        {EncodeDateTime(987, 6, 5, 4, 3, 2, 10), "0987-06-05 04:03:02.010"},
        {EncodeDateTime(9999, 12, 31, 23, 59, 59, 999), "9999-12-31 23:59:59.999"},
    };
    for (const auto& [value, text] : texts) {
        EXPECT_EQ(DateTimeToStoreText(value), text);
    }
    EXPECT_EQ(StoreTextToDateTime(""), 0);
    for (const char* bad :
         {"2024-03-05 14:07:59.1234", "2024-03-05 25:00:00", "2024-03-05", "1e999", "nan", "12x"}) {
        EXPECT_THROW(StoreTextToDateTime(bad), EConvertError) << bad;
    }
}

// What the store raises that is no exception of the library ends the writer's batch like a database that
// is away: the writer says so, keeps the record and stores it on its next round, and its thread goes on.
TEST_F(DoorlockRecordManagerTest, AnUnknownRaiseOfTheStoreIsTakenAsAStoreAwayAndTheRecordIsStoredLater) {
    class TOnceOddStore : public TSqliteDoorlockStore {
    public:
        using TSqliteDoorlockStore::TSqliteDoorlockStore;
        void AddIssueCardRecord(const TIssueCardRecord& record) override {
            if (!raised_.exchange(true)) {
                throw 42;
            }
            TSqliteDoorlockStore::AddIssueCardRecord(record);
        }

    private:
        std::atomic<bool> raised_{false};
    };
    MakeRecordStore(DatabasePath());
    TDoorlockRecordManager store(DatabasePath().string(),
                                 std::make_unique<TOnceOddStore>(DatabasePath().string()), TLog(&log_));
    store.Open();
    store.Write({Issued("R1", "31")});
    TTestDatabase db(DatabasePath());
    EXPECT_TRUE(WaitUntil([&] { return db.Rows("select CardNo from T_IssueCardRecord").size() == 1; }));
    EXPECT_EQ(db.Rows("select RegisterId, CardNo from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"R1", "31"}}));
    const std::vector<std::string> entries = Entries();
    EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                           [](const std::string& entry) {
                               return entry.starts_with("记录库暂时无法使用") &&
                                      entry.ends_with(": 未知异常");
                           }),
              entries.end());
}

} // namespace
