// doorlock-records run as the built program against a small store, on both engines, with a journal of
// pending writes beside it in the server's folder; and doorlock-newdb --upgrade on stores of the schema
// before the lookup indexes.

#include "PostgresServer.h"
#include "ProgramRun.h"
#include "records/PostgresDoorlockStoreUnit.h"
#include "records/RecordJournalUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"
#include "RecordsOutput.h"
#include "RecordsToolRun.h"
#include "RecordStoreSupport.h"
#include "settings/PasswordHashUnit.h"
#include "settings/SysOptionUnit.h"
#include "TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using TRows = TPostgresServer::TRows;

// DOORLOCK_BIN_DIR is a string literal set at build time. It is wrapped in std::string first
// because two literals cannot be joined with +.
std::string Bin(const std::string& program) {
    return std::string(DOORLOCK_BIN_DIR) + "/" + program;
}

// Builds one issue record. `issued` is the time the tool orders and filters by; `start` goes into
// both check-in times and ties a card to its room's start. The check-out time is the same for all
// the cards, so the tests can compare it as a constant.
TIssueCardRecord Card(const std::string& cardNo, const std::string& room, const std::string& registerId,
                      bool copy, TDateTime issued, TDateTime start, const std::string& guest = "张三") {
    TIssueCardRecord record;
    record.RegisterId = registerId;
    record.CardNo = cardNo;
    record.RoomNo = room;
    // The CSV and JSON tests expect this value back in the CardType column.
    record.CardType = 1;
    record.LastCheckInTime = start;
    record.CheckInTime = start;
    record.CheckOutTime = EncodeDateTime(2026, 12, 17, 12, 0, 0);
    record.IsCopy = copy;
    record.GuestName = guest;
    record.OpratingTime = issued;
    return record;
}

// These constants stand above the card lists on purpose: objects of one source file are
// initialized in the order they are defined, and StoredCards and PendingCards copy their values
// before main runs.
const TDateTime Start1 = EncodeDateTime(2026, 12, 14, 10, 0, 0);
const TDateTime Start2 = EncodeDateTime(2026, 12, 15, 9, 1, 0);
const TDateTime Start3 = EncodeDateTime(2026, 12, 15, 23, 50, 0);
const TDateTime Start4 = EncodeDateTime(2026, 12, 16, 8, 30, 0);
// A comma, double quotes, a line break and characters of several bytes in one name: each needs its
// own care in CSV, in JSON and in a table with one line per record.
const std::string OddGuest = "王, \"小\"\n明";

// What the store holds. Card numbers tell the records apart; "0" is a card that was not written.
const std::vector<TIssueCardRecord> StoredCards = {
    Card("31", "000101", "REG-1", false, Start1, Start1),
    Card("46", "000101", "REG-1", true, EncodeDateTime(2026, 12, 14, 10, 5, 0), Start1),
    Card("0", "000101", "REG-2", false, EncodeDateTime(2026, 12, 15, 9, 0, 0),
         EncodeDateTime(2026, 12, 15, 9, 0, 0)),
    Card("77", "000101", "REG-2", false, Start2, Start2),
    Card("78", "000101", "REG-2", true, EncodeDateTime(2026, 12, 15, 9, 2, 30, 500), Start2),
    Card("90", "000102", "REG-3", false, EncodeDateTime(2026, 12, 15, 23, 59, 59, 900), Start3, OddGuest),
};

// What the server's journal still holds: the last stored record again (committed, not yet deleted), a copy
// for the same room, and a new room with its card.
const std::vector<TIssueCardRecord> PendingCards = {
    StoredCards.back(),
    Card("91", "000102", "REG-3", true, EncodeDateTime(2026, 12, 16, 8, 0, 0), Start3, "王小明"),
    Card("92", "000103", "REG-4", false, EncodeDateTime(2026, 12, 16, 8, 30, 0, 250), Start4),
};

// The server's journal holding PendingCards, written by the server's own journal code: each card's writes
// in one commit as it was issued, a new card's room time first.
void WriteJournal(const fs::path& path) {
    // The journal is a local object, so it is closed when the function returns and before a test
    // starts the tool on the file.
    TRecordJournal journal(path.string());
    // Makes one Append per card. A new card gives two entries, its room's time and then the card;
    // a copy gives the card alone, as it changes no start. The three calls below therefore journal
    // five entries.
    const auto journalCard = [&](const TIssueCardRecord& card, bool newCard) {
        std::vector<TJournalEntry> entries;
        if (newCard) {
            // For the first pending card this is Start3, which Fill also gives to room 000102, so
            // that room must not show as pending. For card 92 it is Start4 for a room the store
            // does not have, so room 000103 must.
            entries.push_back(
                TJournalEntry::Room(TJournalEntry::TKind::UpdateRoom, card.RoomNo, card.LastCheckInTime));
        }
        entries.push_back(TJournalEntry::IssueCard(card));
        // The journal is given the card's own issue time as the time of writing, so the file's
        // contents do not depend on when the test runs.
        journal.Append(entries, card.OpratingTime);
    };
    // The last stored card, committed to the store and still here; its copy; a new room's card.
    journalCard(PendingCards[0], true);
    journalCard(PendingCards[1], false);
    journalCard(PendingCards[2], true);
}

// The records and room times written the way the server writes them.
void Fill(TDoorlockStore& store) {
    // Needs tables that exist already, made by doorlock-newdb or by EarlierTables; it adds rows
    // without looking for earlier ones, so it is called once per store.
    store.Open();
    for (const TIssueCardRecord& record : StoredCards) {
        store.AddIssueCardRecord(record);
    }
    // The start is that of the last card written, 09:01. The failed request of 09:00 (card "0")
    // leaves no trace in the room's time, and room 000103 is left out because the journal alone is
    // to know it.
    store.AddRoom("000101", Start2);
    store.AddRoom("000102", Start3);
    store.Close();
}

// The card numbers a `cards ... --csv` run shows, in its order.
std::vector<std::string> CardNumbersOf(const TProgramRun& run) {
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns one. After a failed run the list is whatever the output gave, often
    // empty, and the caller's comparison fails as well.
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    std::vector<std::string> numbers;
    const auto records = ParseCsv(run.Out);
    // Starts at 1 to pass over the header. Output without any line gives no records, and the loop
    // then does nothing.
    for (size_t i = 1; i < records.size(); ++i) {
        // Column 2 is CardNo, after OpratingTime and RoomNo. With at() a row that is too short
        // throws and fails the test instead of reading past the end.
        numbers.push_back(records[i].at(2));
    }
    return numbers;
}

// Without a connection string the [DoorlockDb] section is left out altogether, and the tests with
// such a file expect the store to be Client.mdb in the same folder. With one, they expect the
// database server it names.
std::string OptionIni(const std::string& connectionString = {}) {
    std::string text = "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n";
    if (!connectionString.empty()) {
        text += "[DoorlockDb]\r\nConnectionString=" + connectionString + "\r\n";
    }
    return text;
}

// An empty Client.mdb as doorlock-newdb makes it, in folder.
void MakeEmptyStore(const fs::path& folder) {
    const TProgramRun made = RunProgram(Bin("doorlock-newdb"), {(folder / "Client.mdb").string()});
    // ASSERT leaves this function but not its caller. Callers that cannot go on without the store
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
}

// Client.mdb as doorlock-newdb makes it, filled, and the journal beside it, in folder.
void MakeFilledStore(const fs::path& folder) {
    ASSERT_NO_FATAL_FAILURE(MakeEmptyStore(folder));
    {
        // The inner block destroys the writer before the journal is made and before any reader
        // comes, so no connection of the test's own is open on the store.
        TSqliteDoorlockStore writer((folder / "Client.mdb").string());
        Fill(writer);
    }
    WriteJournal(folder / "RecordJournal.db");
}

// A server's data folder for each engine, made once for the suite: the tool only reads them.
struct TEngineFolders {
    // SqliteMade and a non-null Server tell SetUp that the engine's folder has been made. Members
    // are destroyed in reverse order, so the database server goes before the folders.
    TTempFolder Sqlite;
    TTempFolder Postgres;
    bool SqliteMade = false;
    std::unique_ptr<TPostgresServer> Server;
};
// A pointer, so that the folders and the server live from SetUpTestSuite to TearDownTestSuite and
// not until the static objects are destroyed at the end of the program.
TEngineFolders* Folders = nullptr;

// The parameter is the engine's name. Every TEST_P below runs once per engine with the same
// expectations, so a difference between the two stores shows as a failure of one of them.
class DoorlockRecordsTest : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { Folders = new TEngineFolders; }
    // Each engine's folder is made at its first test only: CTest runs every test in a process of its own.
    void SetUp() override {
        // The flag is set before the work, so that a store that could not be made is not filled a
        // second time by the next test in the same process.
        if (GetParam() == "Sqlite" && !Folders->SqliteMade) {
            Folders->SqliteMade = true;
            ASSERT_NO_FATAL_FAILURE(MakeFilledStore(Folders->Sqlite.Path()));
            WriteFileBytes(Folders->Sqlite.Path() / "Option.ini", OptionIni());
        }
        // A run of the Sqlite tests alone does not come in here and so starts no database server.
        if (GetParam() == "Postgres" && !Folders->Server) {
            Folders->Server = std::make_unique<TPostgresServer>();
            Folders->Server->CreateDatabase("hotel");
            // The tables must be there before Fill, which adds rows but creates nothing.
            const TProgramRun made =
                RunProgram(Bin("doorlock-newdb"), {"--server", Folders->Server->ConnectionString("hotel")});
            ASSERT_EQ(made.ExitCode, 0) << made.Err;
            TPostgresDoorlockStore postgres(Folders->Server->ConnectionString("hotel"));
            Fill(postgres);
            WriteFileBytes(Folders->Postgres.Path() / "Option.ini",
                           OptionIni(Folders->Server->ConnectionString("hotel")));
            // The pending writes are in a local file for this engine too; only the store itself is
            // on the database server.
            WriteJournal(Folders->Postgres.Path() / "RecordJournal.db");
        }
    }
    static void TearDownTestSuite() {
        delete Folders;
        Folders = nullptr;
    }

    const TTempFolder& Folder() const { return GetParam() == "Sqlite" ? Folders->Sqlite : Folders->Postgres; }

    // Runs the built program on the current engine's folder. The tests state no engine of their
    // own: the folder's Option.ini decides which store is read.
    TProgramRun Tool(std::vector<std::string> arguments) const {
        return RunRecordsTool(Folder().Path(), std::move(arguments));
    }

    // The card numbers that `cards` with these options shows, in its order.
    std::vector<std::string> CardNumbers(std::vector<std::string> options) const {
        // The command must come first and the options after it: {"--room", "000102"} becomes cards
        // --room 000102 --csv.
        options.insert(options.begin(), "cards");
        options.push_back("--csv");
        return CardNumbersOf(Tool(options));
    }
};

// The store has six records and the journal three, one of them card 90 again, so an unfiltered run
// must show eight. The order is by issue time across both sources, which puts the pending 92 and
// 91 ahead of the stored 90.
TEST_P(DoorlockRecordsTest, EachFilterShowsItsRecordsNewestFirstWithThePendingOnesAndNoneTwice) {
    struct TRow {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> cards;
    };
    // An end given without its smaller units reaches to the last moment of the unit it names.
    // "--to 2026-12-15 09:02" takes in card 78, issued at 09:02:30.500, and "--to 23:59:59" takes
    // in card 90 at 23:59:59.900. A start is the first moment: "--from 09:01" takes card 77 at
    // exactly 09:01:00 and leaves out the failed request of 09:00. The failed request counts as a
    // new card, so --new shows it as well as --failed.
    const std::vector<TRow> rows = {
        {"everything", {}, {"92", "91", "90", "78", "77", "0", "46", "31"}},
        {"one room", {"--room", "000101"}, {"78", "77", "0", "46", "31"}},
        {"a room with a pending copy", {"--room", "000102"}, {"91", "90"}},
        {"a room only the journal has", {"--room", "000103"}, {"92"}},
        {"a room without records", {"--room", "999999"}, {}},
        {"from a day", {"--from", "2026-12-15"}, {"92", "91", "90", "78", "77", "0"}},
        {"to a day, to its end", {"--to", "2026-12-14"}, {"46", "31"}},
        {"minutes, both ends inclusive",
         {"--from", "2026-12-15 09:01", "--to", "2026-12-15 09:02"},
         {"78", "77"}},
        {"one second holds its milliseconds",
         {"--from", "2026-12-15 23:59:59", "--to", "2026-12-15 23:59:59"},
         {"90"}},
        {"a registration", {"--register", "REG-2"}, {"78", "77", "0"}},
        {"copies", {"--copies"}, {"91", "78", "46"}},
        {"new cards", {"--new"}, {"92", "90", "77", "0", "31"}},
        {"failures", {"--failed"}, {"0"}},
        {"all together",
         {"--room", "000101", "--new", "--from", "2026-12-15", "--to", "2026-12-15"},
         {"77", "0"}},
        {"a period with nothing", {"--from", "2027-01-01"}, {}},
    };
    // The trace gives the row's name in a failure message, and EXPECT lets the remaining rows run
    // after one has failed.
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CardNumbers(row.options), row.cards);
    }
}

TEST_P(DoorlockRecordsTest, CsvAndJsonReadBackToEveryColumn) {
    const TProgramRun csv = Tool({"cards", "--room", "000102", "--csv"});
    ASSERT_EQ(csv.ExitCode, 0) << csv.Err;
    const auto records = ParseCsv(csv.Out);
    // The header and two records. The line break in the guest's name must be read as part of its
    // quoted field; taken as the end of a record it would give a fourth.
    ASSERT_EQ(records.size(), 3u) << csv.Out;
    EXPECT_EQ(records[0], (std::vector<std::string>{
                              "OpratingTime", "RoomNo", "CardNo", "IsCopy", "LastCheckInTime", "CheckInTime",
                              "CheckOutTime", "RegisterId", "GuestName", "CardType", "Pending", "Refused"}));
    // Newest first, so the journal's copy comes before the stored card. The last two fields say it
    // is pending and not refused.
    EXPECT_EQ(records[1],
              (std::vector<std::string>{"2026-12-16 08:00:00", "000102", "91", "1", "2026-12-15 23:50:00",
                                        "2026-12-15 23:50:00", "2026-12-17 12:00:00", "REG-3", "王小明", "1",
                                        "1", "0"}));
    // The issue time has 900 milliseconds and is shown as 23:59:59, cut and not rounded up to the
    // next day. Pending is "0" although the journal still holds this record, because the store has
    // it.
    EXPECT_EQ(records[2],
              (std::vector<std::string>{"2026-12-15 23:59:59", "000102", "90", "0", "2026-12-15 23:50:00",
                                        "2026-12-15 23:50:00", "2026-12-17 12:00:00", "REG-3", OddGuest, "1",
                                        "0", "0"}));

    const TProgramRun json = Tool({"cards", "--room", "000102", "--json"});
    ASSERT_EQ(json.ExitCode, 0) << json.Err;
    // One JSON object per line and no header, so two lines for the two records that gave three CSV
    // rows.
    const std::vector<TJson> lines = ParseJsonLines(json.Out);
    ASSERT_EQ(lines.size(), 2u) << json.Out;
    EXPECT_EQ(lines[0]["CardNo"].String, "91");
    EXPECT_TRUE(lines[0]["Pending"].Bool);
    EXPECT_TRUE(lines[0]["IsCopy"].Bool);
    // The same record as the second CSV row, now with typed values: flags are booleans and
    // CardType is a number, where CSV has text for all of them.
    const TJson& stored = lines[1];
    EXPECT_EQ(stored["OpratingTime"].String, "2026-12-15 23:59:59");
    EXPECT_EQ(stored["RoomNo"].String, "000102");
    EXPECT_EQ(stored["CardNo"].String, "90");
    EXPECT_FALSE(stored["IsCopy"].Bool);
    EXPECT_EQ(stored["LastCheckInTime"].String, "2026-12-15 23:50:00");
    EXPECT_EQ(stored["CheckInTime"].String, "2026-12-15 23:50:00");
    EXPECT_EQ(stored["CheckOutTime"].String, "2026-12-17 12:00:00");
    EXPECT_EQ(stored["RegisterId"].String, "REG-3");
    EXPECT_EQ(stored["GuestName"].String, OddGuest);
    EXPECT_EQ(stored["CardType"].Number, 1);
    EXPECT_FALSE(stored["Pending"].Bool);
    EXPECT_FALSE(stored["Refused"].Bool);
}

TEST_P(DoorlockRecordsTest, TheTableAlignsItsColumnsAndMarksPendingAndFailedCards) {
    const TProgramRun run = Tool({"cards"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    std::vector<std::string> lines;
    // Collects the lines that end in a line break; text after the last break would not be counted.
    // `end` is set in the condition, so the loop stops at the first search that finds nothing.
    for (size_t at = 0, end; (end = run.Out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(run.Out.substr(at, end - at));
    }
    // The header and eight records. A raw line break in card 90's guest name would make it ten.
    ASSERT_EQ(lines.size(), 9u) << run.Out;
    // rfind with position 0 looks at the very beginning only, so a result of 0 means "starts
    // with".
    EXPECT_EQ(lines[0].rfind("Issued               Room    Card  Type  Start", 0), 0u) << lines[0];
    // Columns up to the guest's name hold only ASCII, so aligned columns start at the same byte.
    const size_t registerColumn = lines[0].find("Register");
    for (const std::string& line : lines) {
        // Starting two bytes to the left, the first character that is not a blank must be at the
        // column itself. That checks both the gap of two blanks and the place where the value
        // begins, in the header and in each record.
        EXPECT_EQ(line.find_first_not_of(' ', registerColumn - 2), registerColumn) << line;
    }
    // The 45 characters end within the start time, after its year. The blanks after "92" and "new"
    // show both columns padded to their full width.
    EXPECT_EQ(lines[1].substr(0, 45), "2026-12-16 08:30:00  000103  92    new   2026");
    EXPECT_NE(lines[1].find("pending"), std::string::npos) << lines[1];
    // The guest's line break is shown escaped and keeps the table one line per record.
    EXPECT_NE(lines[3].find("王, \"小\"\\n明"), std::string::npos) << lines[3];
    EXPECT_NE(lines[6].find("failed"), std::string::npos) << lines[6];
}

// A room's cards are those whose LastCheckInTime equals the room's start, taken from the store and
// the journal together. Pending belongs to the room's time and not to its cards: room 000102 is
// not pending although its card 91 is.
TEST_P(DoorlockRecordsTest, ARoomShowsItsStartAndTheCardsIssuedWithIt) {
    struct TRow {
        const char* room;
        std::string start;
        bool pending;
        std::vector<std::string> cards;
    };
    const std::vector<TRow> rows = {
        // The older new card, its copy and the failed request have other starts.
        {"000101", "2026-12-15 09:01:00", false, {"78", "77"}},
        // Its time in the journal is the one the store has already.
        {"000102", "2026-12-15 23:50:00", false, {"91", "90"}},
        {"000103", "2026-12-16 08:30:00", true, {"92"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.room);
        const TProgramRun json = Tool({"room", row.room, "--json"});
        ASSERT_EQ(json.ExitCode, 0) << json.Err;
        const std::vector<TJson> lines = ParseJsonLines(json.Out);
        // One object for the room with its cards nested in it, not a line for each card.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["RoomNo"].String, row.room);
        EXPECT_EQ(lines[0]["LastCheckInTime"].String, row.start);
        EXPECT_EQ(lines[0]["Pending"].Bool, row.pending);
        std::vector<std::string> cards;
        for (const TJson& card : lines[0]["Cards"].Array) {
            cards.push_back(card["CardNo"].String);
            // Every card of the test data has this check-out time, so one value serves for all the
            // rows.
            EXPECT_EQ(card["CheckOutTime"].String, "2026-12-17 12:00:00");
        }
        EXPECT_EQ(cards, row.cards);

        const TProgramRun table = Tool({"room", row.room});
        EXPECT_EQ(table.ExitCode, 0);
        // Only the first line's beginning is compared; the cards follow it in the table.
        EXPECT_EQ(table.Out.rfind(std::string("Room ") + row.room + ": start " + row.start, 0), 0u)
            << table.Out;
    }
    // A room that neither the store nor the journal knows is an error with its own exit code, 1.
    // Nothing goes to the output, so a caller does not take the message for data.
    const TProgramRun unknown = Tool({"room", "000104"});
    EXPECT_EQ(unknown.ExitCode, 1);
    EXPECT_EQ(unknown.Out, "");
    EXPECT_NE(unknown.Err.find("room 000104 has no start time"), std::string::npos) << unknown.Err;
}

// Days come oldest first, unlike the cards. On 2026-12-15 there are the failed request, 77, 78 and
// 90: four cards, three new and one copy. The failed one is counted under Cards and New as well as
// under Failed. Pending is 0 that day because card 90 is in the store already; the two pending
// cards, 91 and 92, are on the 16th.
TEST_P(DoorlockRecordsTest, TheSummaryCountsEachDayWithThePendingRecordsOnce) {
    const TProgramRun csv = Tool({"summary", "--csv"});
    ASSERT_EQ(csv.ExitCode, 0) << csv.Err;
    EXPECT_EQ(ParseCsv(csv.Out), (std::vector<std::vector<std::string>>{
                                     {"Day", "Cards", "New", "Copies", "Failed", "Pending"},
                                     {"2026-12-14", "2", "1", "1", "0", "0"},
                                     {"2026-12-15", "4", "3", "1", "1", "0"},
                                     {"2026-12-16", "2", "1", "1", "0", "2"},
                                 }));
    // The same day as both ends gives the whole day, as with `cards`.
    const TProgramRun oneDay = Tool({"summary", "--from", "2026-12-15", "--to", "2026-12-15", "--json"});
    ASSERT_EQ(oneDay.ExitCode, 0) << oneDay.Err;
    const std::vector<TJson> days = ParseJsonLines(oneDay.Out);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0]["Day"].String, "2026-12-15");
    EXPECT_EQ(days[0]["Cards"].Number, 4);
    EXPECT_EQ(days[0]["Failed"].Number, 1);
    const TProgramRun table = Tool({"summary"});
    // The totals are the sums of the three days, for example 2 + 4 + 2 = 8 cards and 1 + 3 + 1 = 5
    // new. The line breaks at both ends make the comparison cover the whole line.
    EXPECT_NE(table.Out.find("\nTotal           8    5       3       1        2\n"), std::string::npos)
        << table.Out;
}

INSTANTIATE_TEST_SUITE_P(Engines, DoorlockRecordsTest, ::testing::Values("Sqlite", "Postgres"),
                         [](const ::testing::TestParamInfo<std::string>& engine) { return engine.param; });

// Run with no DOORLOCK_FOLDER of the test's environment, or with the one given.
TProgramRun Records(const std::vector<std::string>& arguments, const std::string& folder = {}) {
    std::vector<std::string> command = {folder.empty() ? "-u" : "DOORLOCK_FOLDER=" + folder};
    if (folder.empty()) {
        command.push_back("DOORLOCK_FOLDER");
    }
    command.push_back(Bin("doorlock-records"));
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram("/usr/bin/env", command);
}

// Without a folder named, the tools take the one DOORLOCK_FOLDER names, as the server does (on an installed
// system, the package's folder), and say which: the settings and the store doorlock-newdb makes there are
// those the server would use, and doorlock-records reads them.
TEST(DoorlockToolsFolderTest, WithoutAFolderNamedTheToolsTakeTheServersAndSaySo) {
    const TTempFolder folder;
    const std::string dir = folder.Path().string();
    // The counterpart of Records for doorlock-newdb, with DOORLOCK_FOLDER set on each call.
    const auto newdb = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"DOORLOCK_FOLDER=" + dir, Bin("doorlock-newdb")};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunProgram("/usr/bin/env", command);
    };
    // With --settings the program makes Option.ini, and without arguments it makes the store. Both
    // runs are needed for the reading further down.
    for (const auto& arguments : {std::vector<std::string>{"--settings"}, std::vector<std::string>{}}) {
        const TProgramRun made = newdb(arguments);
        EXPECT_EQ(made.ExitCode, 0) << made.Err;
        // The whole error output is compared, so a successful run announces the folder and says
        // nothing else there.
        EXPECT_EQ(made.Err, "doorlock-newdb: the server's folder: " + dir + "\n");
    }
    // The owner may read and write, the group may read, and others have no access: the file holds
    // the password's hash and can hold a connection string.
    EXPECT_EQ(fs::status(folder.Path() / "Option.ini").permissions(), fs::perms(0640));
    TSysOption settings((folder.Path() / "Option.ini").string());
    // Read back through the server's own settings class. The stored value must be a hash, and the
    // check against the plain password must still succeed.
    settings.LoadFromFile();
    EXPECT_TRUE(IsPasswordHash(settings.Password.Get()));
    EXPECT_TRUE(settings.CheckPassword("mivret"));
    // Made once: a second run leaves the file as it is.
    const std::string before = ReadFileBytes(folder.Path() / "Option.ini");
    // The exit code alone would not show that the file was left alone, so its bytes are compared
    // with those read before the run.
    EXPECT_EQ(newdb({"--settings"}).ExitCode, 73);
    EXPECT_EQ(ReadFileBytes(folder.Path() / "Option.ini"), before);

    const TProgramRun shown = Records({"cards", "--csv"}, dir);
    EXPECT_EQ(shown.ExitCode, 0) << shown.Err;
    // The announcement must be the first thing in the error output; only the beginning is
    // compared.
    EXPECT_EQ(shown.Err.rfind("doorlock-records: the server's folder: " + dir + "\n", 0), 0u) << shown.Err;
    // A folder named on the command line wins, and is not announced.
    const TTempFolder other;
    const TProgramRun named = Records({"--folder", other.Path().string(), "cards"}, dir);
    // This folder is empty, so the failure shows which folder was used: the one in DOORLOCK_FOLDER
    // has a store and was read with exit code 0 just above.
    EXPECT_EQ(named.ExitCode, 66) << named.Err;
    EXPECT_EQ(named.Err.find("the server's folder"), std::string::npos) << named.Err;
}

// Rows the store turned down, kept in the server's journal by the server's own code: a record refused for
// its content is shown marked refused, one the store took with "?" for some characters is shown once (as
// stored), and a refused room time is the start the room's copies get.
TEST(DoorlockRecordsRefusedTest, RefusedRowsAreShownMarkedRefusedAndARefusedRoomTimeIsTheRoomsStart) {
    const TTempFolder folder;
    ASSERT_NO_FATAL_FAILURE(MakeEmptyStore(folder.Path()));
    TSqliteDoorlockStore store(folder.Folder() + "Client.mdb");
    store.Open();
    // The guest's name as the store took it, with "?" for one character. The journal below keeps
    // the name as it was first asked for.
    const TIssueCardRecord stored = Card("31", "000101", "REG-1", false, Start1, Start1, "王?");
    store.AddIssueCardRecord(stored);
    store.AddRoom("000101", Start1);
    store.Close();
    WriteFileBytes(folder.Path() / "Option.ini", OptionIni());
    {
        // The inner block closes the journal before the tool reads it.
        TRecordJournal journal(folder.Folder() + "RecordJournal.db");
        // Puts one write straight among the refused ones; nothing was appended as pending before.
        // The entry is taken by value and moved on, so `original` can be used again after the
        // first call.
        const auto refuse = [&](TJournalEntry entry, bool substituted) {
            TRefusedWrite refused;
            refused.Entry = std::move(entry);
            refused.RefusedAt = Start4;
            refused.Reason = "CHECK constraint failed: RegisterId <> 'REG-9'";
            refused.Substituted = substituted;
            // True for the room's time and false for both card records.
            refused.AnswersLookups = refused.Entry.Kind != TJournalEntry::TKind::IssueCardRecord;
            journal.MoveToRefused(0, refused);
        };
        TJournalEntry original = TJournalEntry::IssueCard(stored);
        // The second character needs four bytes in UTF-8. The name now differs from the stored
        // "王?", so the tool cannot tell that this is the stored record by comparing all the
        // fields.
        original.Record.GuestName = "王𠮷";
        refuse(original, true);
        // Copied for its kind and the entry's other fields; the record itself is replaced by that
        // of card 93, which the store does not have.
        TJournalEntry record = original;
        record.Record = Card("93", "000101", "REG-9", false, Start2, Start2);
        refuse(record, false);
        refuse(TJournalEntry::Room(TJournalEntry::TKind::UpdateRoom, "000101", Start2), false);
    }

    const TProgramRun csv = RunRecordsTool(folder.Path(), {"cards", "--csv"});
    ASSERT_EQ(csv.ExitCode, 0) << csv.Err;
    const auto records = ParseCsv(csv.Out);
    // The header and two records, from one stored record and two refused ones: card 31 is in both
    // places and is shown once.
    ASSERT_EQ(records.size(), 3u) << csv.Out;
    // Card 93 was issued at Start2, a day after card 31, and so comes first. Columns 10 and 11 are
    // Pending and Refused, and column 8 is GuestName.
    EXPECT_EQ(records[1].at(2), "93");
    EXPECT_EQ(records[1].at(10), "0");
    EXPECT_EQ(records[1].at(11), "1");
    EXPECT_EQ(records[2].at(2), "31");
    EXPECT_EQ(records[2].at(8), "王?");
    EXPECT_EQ(records[2].at(11), "0");
    const TProgramRun table = RunRecordsTool(folder.Path(), {"cards"});
    EXPECT_NE(table.Out.find("refused"), std::string::npos) << table.Out;

    const TProgramRun room = RunRecordsTool(folder.Path(), {"room", "000101", "--json"});
    ASSERT_EQ(room.ExitCode, 0) << room.Err;
    const std::vector<TJson> lines = ParseJsonLines(room.Out);
    ASSERT_EQ(lines.size(), 1u);
    // The store has Start1 for this room and the refused write has Start2; the later, refused time
    // must be shown, marked as refused and not as pending.
    EXPECT_EQ(lines[0]["LastCheckInTime"].String, "2026-12-15 09:01:00");
    EXPECT_TRUE(lines[0]["Refused"].Bool);
    EXPECT_FALSE(lines[0]["Pending"].Bool);
    // Card 31 belongs to the earlier start and drops out, which leaves the refused card 93 alone.
    ASSERT_EQ(lines[0]["Cards"].Array.size(), 1u);
    EXPECT_EQ(lines[0]["Cards"].Array[0]["CardNo"].String, "93");
    EXPECT_TRUE(lines[0]["Cards"].Array[0]["Refused"].Bool);
}

TEST(DoorlockRecordsErrorTest, EachMistakeAndEachUnusableStoreIsNamedWithItsExitCode) {
    const TTempFolder folder;
    const std::string dir = folder.Path().string();
    const fs::path store = folder.Path() / "Client.mdb";
    // `prepare` runs just before the row's command, and `says` is a part of the error text that
    // must appear.
    struct TRow {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        int code;
        std::string says;
    };
    // Returns a step to be run later. It captures by copy, because `path` and `bytes` are
    // references to arguments that are gone by the time the step runs.
    const auto file = [&](const fs::path& path, const std::string& bytes) {
        return [=] { WriteFileBytes(path, bytes); };
    };
    // Option.ini naming a database server, and no journal.
    const auto serverIni = [&](const std::string& connectionString) {
        return [&folder, connectionString] {
            // The row before leaves a journal that cannot be read. It has to go, or it could be
            // the error reported instead of the server's.
            fs::remove(folder.Path() / "RecordJournal.db");
            WriteFileBytes(folder.Path() / "Option.ini", OptionIni(connectionString));
        };
    };
    // Removes what an earlier row left under the same name before making a proper store.
    const auto newStore = [&] {
        fs::remove(store);
        MakeEmptyStore(folder.Path());
    };
    // The rows share one folder, and each finds what the rows before it left there, so their order
    // matters: "no Client.mdb" must come before the rows that write that file. The exit codes fall
    // into groups: 64 for mistakes on the command line, 65 for files that are there but unusable,
    // 66 for what does not exist, 69 for a database server that does not answer and 78 for a
    // setting that does not read.
    const std::vector<TRow> rows = {
        {"no store given", [] {}, {"cards"}, 64, "no store given"},
        {"no command", [] {}, {"--folder", dir}, 64, "missing command"},
        {"unknown command", [] {}, {"--folder", dir, "list"}, 64, "unknown command 'list'"},
        {"a time that does not read",
         [] {},
         {"--folder", dir, "cards", "--from", "2026-13-01"},
         64,
         "--from '2026-13-01' does not read as a time"},
        {"an hour that does not exist",
         [] {},
         {"--folder", dir, "cards", "--to", "2026-12-15 24:00"},
         64,
         "--to '2026-12-15 24:00' does not read as a time"},
        {"from after to",
         [] {},
         {"--folder", dir, "summary", "--from", "2026-12-16", "--to", "2026-12-15"},
         64,
         "--from is after --to"},
        {"a room that does not read",
         [] {},
         {"--folder", dir, "room", "00 01"},
         64,
         "room '00 01' does not read as a room number"},
        {"a room option for the summary",
         [] {},
         {"--folder", dir, "summary", "--room", "0001"},
         64,
         "option '--room' is for 'cards' only"},
        {"both formats",
         [] {},
         {"--folder", dir, "cards", "--csv", "--json"},
         64,
         "--csv and --json exclude"},
        {"no such folder",
         [] {},
         {"--folder", dir + "/nowhere", "cards"},
         66,
         dir + "/nowhere does not exist"},
        {"no such Option.ini", [] {}, {"--ini", dir + "/nowhere/Option.ini", "cards"}, 66, "does not exist"},
        {"no Client.mdb",
         [] {},
         {"--folder", dir, "cards"},
         66,
         "Client.mdb: No such file or directory (doorlock-newdb makes an empty one)"},
        {"not a database",
         file(store, std::string(4096, 'x')),
         {"--folder", dir, "cards"},
         65,
         "is not an SQLite database"},
        {"a database of something else",
         [&] {
             // The row before filled the file with bytes that are no database, and SQLite would
             // refuse to create a table in it.
             fs::remove(store);
             // The temporary object is destroyed at the end of the statement, so its connection is
             // closed before the tool runs.
             TTestDatabase(store).Execute("create table T_Other(x)");
         },
         {"--folder", dir, "cards"},
         65,
         "is not one of the server's: no such table"},
        {"a journal that is not a database",
         [&] {
             // A good store first, so that the journal is the one thing left to complain about.
             newStore();
             WriteFileBytes(folder.Path() / "RecordJournal.db", std::string(4096, 'y'));
         },
         {"--folder", dir, "summary"},
         65,
         "cannot read the server's journal " + dir + "/RecordJournal.db"},
        {"a database server that does not answer",
         serverIni("host=127.0.0.1 port=" + std::to_string(FreeTcpPort()) + " dbname=hotel password=s3cret"),
         {"--folder", dir, "cards"},
         69,
         "cannot connect to the record store's database server host=127.0.0.1 port="},
        {"a connection string that does not read",
         serverIni("host='db1 password=s3cret"),
         {"--folder", dir, "cards"},
         78,
         "not quoted here as it may hold a password"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Where the package is installed, its folder is the store when none is given.
        if (std::string(row.name) == "no store given" && fs::is_directory(DOORLOCK_STATE_FOLDER)) {
            std::cout << "not checked here: " << row.name << " (" DOORLOCK_STATE_FOLDER " exists)\n";
            continue;
        }
        // Has to come directly before the run: the steps overwrite each other's files, and running
        // them all in advance would leave the last state for every row.
        row.prepare();
        // No folder is passed, so DOORLOCK_FOLDER is unset for the tool, and the row without any
        // store really has none.
        const TProgramRun run = Records(row.arguments);
        EXPECT_EQ(run.ExitCode, row.code) << run.Err;
        EXPECT_EQ(run.Err.rfind("doorlock-records: ", 0), 0u) << run.Err;
        EXPECT_NE(run.Err.find(row.says), std::string::npos) << run.Err;
        // Both rows with a database server have a password in the connection string, and the
        // tool's message must leave it out, also when it quotes the host and the port.
        EXPECT_EQ(run.Err.find("s3cret"), std::string::npos) << run.Err;
        // Nothing may be printed before the error is found, or a caller would get half an answer.
        EXPECT_EQ(run.Out, "");
    }
}

// The server answers and the database exists, so this is not the connection error of the rows
// above: the code is 65, as for an SQLite file without the tables, and the message names the
// program that makes them.
TEST(DoorlockRecordsErrorTest, ADatabaseWithoutTheTablesIsNoStore) {
    TPostgresServer server;
    server.CreateDatabase("empty");
    const TTempFolder folder;
    WriteFileBytes(folder.Path() / "Option.ini", OptionIni(server.ConnectionString("empty")));
    const TProgramRun run = RunRecordsTool(folder.Path(), {"cards"});
    EXPECT_EQ(run.ExitCode, 65);
    EXPECT_NE(run.Err.find("holds no record store (no table T_Room; doorlock-newdb --server makes them)"),
              std::string::npos)
        << run.Err;
}

TEST(DoorlockRecordsLockTest, AWriterHoldingTheStoreAndTheJournalIsNeitherWaitedForNorHeldUp) {
    const TTempFolder folder;
    const fs::path store = folder.Path() / "Client.mdb";
    ASSERT_NO_FATAL_FAILURE(MakeFilledStore(folder.Path()));
    // Two transactions of the server's in the middle of their writes; they never wait for a lock.
    TTestDatabase storeWriter(store, 0);
    TTestDatabase journalWriter(folder.Path() / "RecordJournal.db", 0);
    storeWriter.Execute("begin immediate; insert into T_IssueCardRecord(CardNo, RoomNo, OpratingTime) "
                        "values('55', '000101', '2026-12-20 10:00:00.000')");
    journalWriter.Execute("begin immediate; insert into T_PendingWrite(Kind, RoomNo, CardNo, OpratingTime, "
                          "JournaledAt) values('IssueCardRecord', '000101', '56', '2026-12-20 10:00:00.000', "
                          "'2026-12-20 10:00:00.000')");

    const TProgramRun run = RunRecordsTool(folder.Path(), {"cards", "--room", "000101", "--csv"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    // The header and the room's five stored records. The rows of the open transactions are not
    // committed and must not be seen, which the next two checks confirm by card number between
    // commas.
    EXPECT_EQ(ParseCsv(run.Out).size(), 6u) << run.Out;
    EXPECT_EQ(run.Out.find(",55,"), std::string::npos);
    EXPECT_EQ(run.Out.find(",56,"), std::string::npos);

    // The writers commit at once: the reader left no lock behind.
    EXPECT_NO_THROW(storeWriter.Execute("commit"));
    EXPECT_NO_THROW(journalWriter.Execute("commit"));
    // Once committed, both rows are shown, the stored one and the pending one. They have the same
    // issue time, and the stored card is expected first.
    EXPECT_EQ(CardNumbersOf(RunRecordsTool(folder.Path(), {"cards", "--from", "2026-12-20", "--csv"})),
              (std::vector<std::string>{"55", "56"}));
}

// The sanitizers' settings for a program run as another user, who may reach neither the build tree nor the
// sources (a clone only its owner may enter): its suppression files copied into a folder it may read, its
// reports written into one it may write in, and taken from there by the test, so that none is lost.
class TOtherUsersSanitizers {
public:
    // Goes through the four sanitizer variables and builds, for each one that is set, the value
    // for the other user's program. Options are kept as they are except log_path and suppressions,
    // whose paths that user may not reach. For "detect_leaks=1:log_path=logs/asan" the first is
    // copied, the second is pointed at the reports folder, and "logs" is remembered in
    // ownReports_.
    explicit TOtherUsersSanitizers(fs::path folder) : folder_(std::move(folder)) {
        fs::create_directory(folder_);
        fs::create_directory(folder_ / "reports");
        // The other user falls under "others" here and needs to read the suppression files and to
        // pass through to the reports folder.
        fs::permissions(folder_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // Open for writing to everyone, like /tmp; the sticky bit keeps users from removing each
        // other's files.
        fs::permissions(folder_ / "reports", fs::perms::all | fs::perms::sticky_bit);
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* options = std::getenv(name);
            if (options == nullptr) {
                continue;
            }
            std::string setting = std::string(name) + "=";
            std::stringstream in(options);
            // Options are separated by colons, so a path that has a colon in it would be cut in
            // two here.
            for (std::string option; std::getline(in, option, ':');) {
                const std::string key = option.substr(0, option.find('='));
                // For "log_path=x" the key has 8 characters and the value starts at 9, after the
                // equals sign. An option without an equals sign is all key, and its value is
                // empty.
                const std::string value = option.size() > key.size() ? option.substr(key.size() + 1) : "";
                if (key == "log_path") {
                    // log_path is the beginning of a file name to which the sanitizer adds the
                    // process number, so the folder of the reports is its parent. If several
                    // variables have one, the last is kept.
                    ownReports_ = fs::path(value).parent_path();
                    option = key + "=" + (folder_ / "reports" / "report").string();
                } else if (key == "suppressions") {
                    // Named after the variable, for example "ASAN_OPTIONS.supp", so that the lists
                    // of two sanitizers do not overwrite each other.
                    const fs::path copy = folder_ / (std::string(name) + ".supp");
                    fs::copy_file(value, copy, fs::copy_options::overwrite_existing);
                    fs::permissions(copy,
                                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
                    option = key + "=" + copy.string();
                }
                // The first option follows the equals sign after the variable's name directly;
                // later ones get a colon before them.
                setting += (setting.back() == '=' ? "" : ":") + option;
            }
            settings_.push_back(setting);
        }
    }

    // NAME=VALUE for each sanitizer this run has settings for.
    const std::vector<std::string>& Settings() const { return settings_; }

    // The reports the other user's programs wrote since the last call, each after its name; each also goes
    // where this run's own reports go, for the run's own check.
    std::string TakeReports() const {
        std::string reports;
        for (const auto& entry : fs::directory_iterator(folder_ / "reports")) {
            reports += "== " + entry.path().filename().string() + "\n" + ReadFileBytes(entry.path());
            // ownReports_ stays empty when no variable had a log_path; there is then nowhere to
            // pass the report on to. The prefix keeps the copy apart from a report of this run
            // with the same name.
            if (!ownReports_.empty() && fs::is_directory(ownReports_)) {
                fs::copy_file(entry.path(), ownReports_ / ("other-user." + entry.path().filename().string()),
                              fs::copy_options::overwrite_existing);
            }
            fs::remove(entry.path());
        }
        return reports;
    }

private:
    const fs::path folder_;
    // The folder of this run's own reports, empty if the environment names none.
    fs::path ownReports_;
    std::vector<std::string> settings_;
};

// Someone of the server's group, who may read its files but not write in its folder. As root the tool runs
// as the user "postgres", which the tests' database server needs anyway; otherwise as the test's own user
// with the folder closed to writing.
TEST(DoorlockRecordsLockTest, AReaderWhoMayNotWriteInTheFolderReadsTheStoreWithTheServerStoppedOrRunning) {
    const TTempFolder base;
    const fs::path folder = base.Path() / "data";
    fs::create_directory(folder);
    ASSERT_NO_FATAL_FAILURE(MakeFilledStore(folder));
    for (const char* file : {"Client.mdb", "RecordJournal.db"}) {
        // SQLite removes the write-ahead log when the last connection closes. A log left over
        // would mean that a writer is still open, and the first reading below would not be that of
        // a stopped server.
        ASSERT_FALSE(fs::exists(folder / (std::string(file) + "-wal"))) << "the writers left their logs";
        fs::permissions(folder / file,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    // These two make up the command for an ordinary user. As root they are rewritten into "runuser
    // -u postgres -- /usr/bin/env <settings> <tool> --folder ... cards --csv".
    std::string program = Bin("doorlock-records");
    std::vector<std::string> arguments = {"--folder", folder.string(), "cards", "--csv"};
    const TOtherUsersSanitizers sanitizers(base.Path() / "sanitizers");
    if (geteuid() == 0) {
        const passwd* user = getpwnam("postgres");
        ASSERT_NE(user, nullptr);
        for (const fs::path& path : {folder, folder / "Client.mdb", folder / "RecordJournal.db"}) {
            // Root stays the owner and the group becomes that of "postgres", so the reader gets in
            // by the group's read permission and has no right to write.
            ASSERT_EQ(chown(path.c_str(), 0, user->pw_gid), 0);
        }
        // Others may pass through the outer folder to a name they know, but may not list it.
        fs::permissions(base.Path(), fs::perms::others_exec, fs::perm_options::add);
        // The build tree may lie where only its owner can enter (a mktemp folder, /root): the reader runs a
        // copy of the tool from the test's own folder, which it may reach.
        const fs::path tool = base.Path() / "doorlock-records";
        fs::copy_file(program, tool);
        fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        std::vector<std::string> prefix = {"-u", "postgres", "--", "/usr/bin/env"};
        // The settings are given as arguments of env, which puts them into the tool's environment
        // whatever runuser does with the caller's.
        for (const std::string& setting : sanitizers.Settings()) {
            prefix.push_back(setting);
        }
        prefix.push_back(tool.string());
        // Put before the tool's own arguments, which have to stay last.
        arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
        program = "/usr/sbin/runuser";
    }
    // Taking write permission from the owner too is what shuts out the test's own user when it is
    // not root. It comes after everything that creates or changes files in the folder.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec);
    const std::vector<std::string> everything = {"92", "91", "90", "78", "77", "0", "46", "31"};

    // CardNumbersOf checks the exit code as well. The sanitizers' reports are looked at after each
    // run, since a report may be written without the list of cards being wrong.
    const auto read = [&](const char* when) {
        const TProgramRun run = RunProgram(program, arguments);
        EXPECT_EQ(CardNumbersOf(run), everything)
            << when << ", exit code " << run.ExitCode << ": " << run.Err;
        EXPECT_EQ(sanitizers.TakeReports(), "") << when;
    };
    // Before any connection is opened below: with no log and no shared index present, the reader
    // must manage without creating them.
    read("the server stopped");
    // The server running: its connections keep the logs and their shared index.
    {
        TTestDatabase store(folder / "Client.mdb");
        TTestDatabase journal(folder / "RecordJournal.db");
        // Opening a connection does not yet read the file; the first query does, and makes SQLite
        // set up the log and its index. Both objects live to the end of the block, so the files
        // are there during the second reading.
        store.Execute("select count(*) from T_Room");
        journal.Execute("select count(*) from T_PendingWrite");
        read("the server running");
    }
    // Gives the owner write permission back, so that the temporary folder can be emptied. There is
    // no ASSERT after the folder is closed, so a failed check does not skip this line.
    fs::permissions(folder, fs::perms::owner_all);
}

// A store as it was made before the lookup indexes: the schema's tables, with the one index it had then.
std::string EarlierTables(const std::string& engine) {
    return SchemaStatement("CREATE TABLE T_Room", engine) + ";\n" +
           SchemaStatement("CREATE TABLE T_IssueCardRecord", engine) +
           ";\nCREATE INDEX IX_IssueCardRecord_RoomNo ON T_IssueCardRecord (RoomNo);";
}

// In lower case because PostgreSQL folds unquoted names and the SQLite query applies lower(). In
// alphabetical order because both queries sort by name, so the lists can be compared directly.
const std::vector<std::string> LookupIndexes = {"ix_issuecardrecord_opratingtime",
                                                "ix_issuecardrecord_registerid",
                                                "ix_issuecardrecord_roomno_opratingtime"};

TEST(DoorlockNewDbUpgradeTest, AnEarlierClientMdbGetsTheIndexesOnceAndKeepsEveryRow) {
    const TTempFolder folder;
    const fs::path store = folder.Path() / "Client.mdb";
    // The journal mode is stored in the file, so the connections that open it later get WAL
    // without asking for it.
    TTestDatabase(store).Execute("PRAGMA journal_mode=WAL;" + EarlierTables("sqlite"));
    {
        TSqliteDoorlockStore writer(store.string());
        Fill(writer);
    }
    // "sql is not null" leaves out the indexes SQLite makes by itself for keys and unique columns,
    // which have no statement of their own.
    const auto indexes = [&] {
        std::vector<std::string> names;
        for (const auto& row : TTestDatabase(store).Rows(
                 "select lower(name) from sqlite_master where type='index' and sql is not null order by 1")) {
            names.push_back(row.at(0));
        }
        return names;
    };
    // Also shows that the tool reads a store that does not have the new indexes. There is no
    // journal in this folder, so the six stored records are all there is.
    const std::vector<std::string> before = CardNumbersOf(RunRecordsTool(folder.Path(), {"cards", "--csv"}));
    EXPECT_EQ(before.size(), StoredCards.size());

    const TProgramRun upgraded = RunProgram(Bin("doorlock-newdb"), {"--upgrade", store.string()});
    EXPECT_EQ(upgraded.ExitCode, 0) << upgraded.Err;
    EXPECT_EQ(upgraded.Out,
              "Upgraded " + store.string() +
                  ": made IX_IssueCardRecord_RoomNo_OpratingTime, IX_IssueCardRecord_OpratingTime, "
                  "IX_IssueCardRecord_RegisterId; dropped IX_IssueCardRecord_RoomNo\n");
    // The index on RoomNo alone is gone: the one on RoomNo and OpratingTime begins with the same
    // column and serves the same lookups.
    EXPECT_EQ(indexes(), LookupIndexes);
    EXPECT_EQ(CardNumbersOf(RunRecordsTool(folder.Path(), {"cards", "--csv"})), before);

    // An upgrade with nothing to do is a success and not an error, so it can be run again at will.
    const TProgramRun again = RunProgram(Bin("doorlock-newdb"), {"--upgrade", store.string()});
    EXPECT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_EQ(again.Out, store.string() + " has every index already; nothing changed\n");
    EXPECT_EQ(indexes(), LookupIndexes);

    // A store made now has them from the start.
    const TProgramRun made = RunProgram(Bin("doorlock-newdb"), {(folder.Path() / "New.mdb").string()});
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
    const TProgramRun fresh =
        RunProgram(Bin("doorlock-newdb"), {"--upgrade", (folder.Path() / "New.mdb").string()});
    EXPECT_NE(fresh.Out.find("nothing changed"), std::string::npos) << fresh.Out;

    // Each name serves twice, as the trace and as the text the error message must contain.
    for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
             {"no such file", (folder.Path() / "Missing.mdb").string()},
             {"not a record store", (folder.Path() / "Other.db").string()}}) {
        SCOPED_TRACE(name);
        if (name == "not a record store") {
            TTestDatabase(path).Execute("create table T_Other(x)");
        }
        const TProgramRun refused = RunProgram(Bin("doorlock-newdb"), {"--upgrade", path});
        EXPECT_EQ(refused.ExitCode, 73);
        EXPECT_NE(refused.Err.find(name), std::string::npos) << refused.Err;
        // SQLite creates a missing file when it is opened for writing; a mistyped path must not
        // leave an empty database behind. For the second case the condition is false from the
        // start.
        EXPECT_FALSE(name == "no such file" && fs::exists(path));
    }
}

TEST(DoorlockNewDbUpgradeTest, AnEarlierStoreOnAServerGetsTheIndexesOnceAndKeepsEveryRow) {
    TPostgresServer server;
    server.CreateDatabase("hotel");
    server.Exec("hotel", EarlierTables("postgresql"));
    {
        TPostgresDoorlockStore writer(server.ConnectionString("hotel"));
        Fill(writer);
    }
    // Table and index names are in lower case in PostgreSQL's catalog, as they were created
    // without quotes. The pattern leaves out indexes whose names do not begin with "ix", such as
    // that of a primary key.
    const std::string indexQuery =
        "select indexname from pg_indexes where tablename = 't_issuecardrecord' and "
        "indexname like 'ix_%' order by 1";
    // Query returns rows of columns, so each name becomes a row with one column.
    TRows expected;
    for (const std::string& name : LookupIndexes) {
        expected.push_back({name});
    }

    const TProgramRun upgraded =
        RunProgram(Bin("doorlock-newdb"), {"--upgrade", "--server", server.ConnectionString("hotel")});
    EXPECT_EQ(upgraded.ExitCode, 0) << upgraded.Err;
    EXPECT_NE(upgraded.Out.find("dropped IX_IssueCardRecord_RoomNo"), std::string::npos) << upgraded.Out;
    EXPECT_EQ(server.Query("hotel", indexQuery), expected);
    // Six, the number of records Fill wrote: the upgrade changes indexes and no rows.
    EXPECT_EQ(server.Query("hotel", "select count(*) from T_IssueCardRecord"),
              (TRows{{std::to_string(StoredCards.size())}}));

    const TProgramRun again =
        RunProgram(Bin("doorlock-newdb"), {"--upgrade", "--server", server.ConnectionString("hotel")});
    EXPECT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_NE(again.Out.find("has every index already; nothing changed"), std::string::npos) << again.Out;

    // An index whose concurrent build broke off is there but invalid: built again.
    server.Exec("hotel", "update pg_index set indisvalid = false where indexrelid = "
                         "'ix_issuecardrecord_registerid'::regclass");
    const TProgramRun repaired =
        RunProgram(Bin("doorlock-newdb"), {"--upgrade", "--server", server.ConnectionString("hotel")});
    EXPECT_EQ(repaired.ExitCode, 0) << repaired.Err;
    EXPECT_NE(repaired.Out.find("made IX_IssueCardRecord_RegisterId"), std::string::npos) << repaired.Out;
    // bool_and is true only if every index of the table is valid; "t" is how PostgreSQL writes
    // true as text.
    EXPECT_EQ(server.Query(
                  "hotel",
                  "select bool_and(indisvalid) from pg_index where indrelid = 't_issuecardrecord'::regclass"),
              (TRows{{"t"}}));

    // A database without the tables is refused and not given a store. The exit code is 73, as for
    // the files that could not be upgraded.
    server.CreateDatabase("empty");
    const TProgramRun none =
        RunProgram(Bin("doorlock-newdb"), {"--upgrade", "--server", server.ConnectionString("empty")});
    EXPECT_EQ(none.ExitCode, 73);
    EXPECT_NE(none.Err.find("has no record store to upgrade"), std::string::npos) << none.Err;
}

} // namespace
