#include "common/DateTimeUnit.h"
#include "common/FairLockUnit.h"
#include "common/TextUnit.h"
#include "DoorlockFakes.h"
#include "DoorlockRequests.h"
#include "FixedClock.h"
#include "LogReader.h"
#include "MainWindowFormats.h"
#include "operations/IssueCardRunUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"
#include "RecordStoreSupport.h"
#include "requests/ConnectionUnit.h"
#include "requests/DoorlockMessageHandlerUnit.h"
#include "settings/SysOptionUnit.h"
#include "TempFolder.h"
#include "WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

using TRows = std::vector<std::vector<std::string>>;

const TDateTime IssueMoment = EncodeDateTime(2026, 12, 16, 10, 0, 0);

class TCapturingConnection : public TConnection {
public:
    void WriteBytes(std::string_view bytes) override { Sent += bytes; }
    bool ClientGone() const override { return Gone && Gone(); }
    std::string Sent;
    std::function<bool()> Gone;
};

// The request these tests send unless they say otherwise. Its check-out lies after the fixed clock, so a
// card that starts at the moment of issue ends after it starts.
TIssueCardRequest Values() {
    return {.RequestId = "9",
            .RegisterId = "R001",
            .Building = "00",
            .Floor = "01",
            .Room = "01",
            .Guest = "张三",
            .CheckInDate = "2008-05-20",
            .CheckOutDate = "2026-12-18",
            .Framed = false};
}

// A recording driver, settings of the test's own, a real store in a temporary folder and a fixed clock, all
// given to each run as its context; the store's path joined with '/', as the program joins it.
class IssueCardTest : public ::testing::Test {
protected:
    IssueCardTest()
        : log_((folder_.Path() / "test.LOG").string()), sysOption_((folder_.Path() / "Option.ini").string()),
          clock_(IssueMoment) {
        MakeRecordStore(folder_.Path() / "Client.mdb");
        store_ = std::make_unique<TDoorlockRecordManager>((folder_.Path() / "Client.mdb").generic_string(),
                                                          TLog(&log_));
        store_->Open();
        // The operating time is taken after the driver call: the call moves the clock on by a minute.
        doorlock_.During = [this] { clock_.AddMinutes(1); };
    }
    TRequestContext Context() {
        return {sysOption_, TLog(&log_), store_.get(), doorlock_, encoderLock_, clock_};
    }

    void Settings(bool useRoomTimes, bool saveRecord, int delay, int delay2) {
        sysOption_.UseNativeDoorlockDb.Set(useRoomTimes);
        sysOption_.SaveDoorlockRecord.Set(saveRecord);
        sysOption_.DelayMinutes.Set(delay);
        sysOption_.DelayMinutes2.Set(delay2);
    }

    // Serves the request as the listener does; done, or why it ended without an answer.
    TRequestOutcome Serve(const std::string& request) {
        return TDoorlockMessageHandler(Context()).ProcessMessage(connection_, request);
    }

    // What the store holds once its writer has handed on everything journaled so far.
    TRows Rooms() {
        EXPECT_TRUE(store_->WaitUntilStored(std::chrono::seconds(10)));
        return db_.Rows("select RoomNo, LastCheckInTime from T_Room order by rowid");
    }
    TRows Records() {
        EXPECT_TRUE(store_->WaitUntilStored(std::chrono::seconds(10)));
        return db_.Rows(
            "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, "
            "IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by rowid");
    }
    // The log without the request's own entries, which the dispatcher writes.
    std::vector<std::string> StoreEntries() {
        EXPECT_TRUE(store_->WaitUntilStored(std::chrono::seconds(10)));
        std::vector<std::string> entries;
        for (const std::string& entry : ReadLogEntries(log_.FileName)) {
            if (entry.rfind("收到消息", 0) != 0 && entry != "执行操作->" && entry != "完成一次操作" &&
                entry.rfind("房间(", 0) != 0) {
                entries.push_back(entry);
            }
        }
        return entries;
    }

    TMainWindowFormats formats_;
    TTempFolder folder_;
    TLogFile log_;
    TSysOption sysOption_;
    TFixedClock clock_;
    TFairLock encoderLock_;
    TRecordingDoorlock doorlock_;
    std::unique_ptr<TDoorlockRecordManager> store_;
    TTestDatabase db_{folder_.Path() / "Client.mdb"};
    TCapturingConnection connection_;
};

// A card ends later than it starts, to the minute the card holds, or it opens no door: such a request is
// answered "500" with card number 0 before the encoder, and the log and stderr name both times.
TEST_F(IssueCardTest, WithoutRoomTimesTheCardRunsFromTheAdjustedCheckInToTheAdjustedCheckOut) {
    struct TRow {
        const char* name;
        int delay, delay2;
        const char* checkInDate;
        const char* checkInTime;
        TDateTime start, end;
        const char* checkOutDate = "2008-05-22";
        const char* checkOutTime = "12:00:00";
        std::string refusal = {}; // the run's own entry when the card is refused
    } const rows[] = {
        {"delays 30 and 60", 30, 60, "2008-05-20", "14:00:00", EncodeDateTime(2008, 5, 20, 13, 30),
         EncodeDateTime(2008, 5, 22, 13, 0)},
        {"into the day before", 30, 0, "2008-05-20", "00:10:00", EncodeDateTime(2008, 5, 19, 23, 40),
         EncodeDateTime(2008, 5, 22, 12, 0)},
        {"no delays", 0, 0, "2008-05-20", "14:00:00", EncodeDateTime(2008, 5, 20, 14, 0),
         EncodeDateTime(2008, 5, 22, 12, 0)},
        {"negative delays", -15, -30, "2008-05-20", "14:00:00", EncodeDateTime(2008, 5, 20, 14, 15),
         EncodeDateTime(2008, 5, 22, 11, 30)},
        {"an end in the minute after the start", 0, 0, "2008-05-22", "11:59:50",
         EncodeDateTime(2008, 5, 22, 11, 59, 50), EncodeDateTime(2008, 5, 22, 12, 0, 10), "2008-05-22",
         "12:00:10"},
        {"a check-out at the check-in", 0, 0, "2008-05-22", "12:00:00", 0, 0, "2008-05-22", "12:00:00",
         "房间000101的卡结束时间2008-05-22 12:00不晚于开始时间2008-05-22 12:00，这张卡打不开门，拒绝发卡"},
        {"a check-out before the check-in", 0, 0, "2008-05-23", "09:30:00", 0, 0, "2008-05-22", "12:00:00",
         "房间000101的卡结束时间2008-05-22 12:00不晚于开始时间2008-05-23 09:30，这张卡打不开门，拒绝发卡"},
        {"seconds apart in one minute", 0, 0, "2008-05-22", "12:00:10", 0, 0, "2008-05-22", "12:00:50",
         "房间000101的卡结束时间2008-05-22 12:00不晚于开始时间2008-05-22 12:00，这张卡打不开门，拒绝发卡"},
        {"delays that move the end onto the start", -60, -60, "2008-05-22", "11:00:00", 0, 0, "2008-05-22",
         "13:00:00",
         "房间000101的卡结束时间2008-05-22 12:00不晚于开始时间2008-05-22 12:00，这张卡打不开门，拒绝发卡"},
    };
    std::vector<std::string> refusals;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        doorlock_.Calls.clear();
        connection_.Sent.clear();
        Settings(false, false, row.delay, row.delay2);
        TIssueCardRequest values = Values();
        values.CheckInDate = row.checkInDate;
        values.CheckInTime = row.checkInTime;
        values.CheckOutDate = row.checkOutDate;
        values.CheckOutTime = row.checkOutTime;
        const size_t logged = ReadLogEntries(log_.FileName).size();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(Serve(IssueCardRequest(values)));
        const std::string errors = ::testing::internal::GetCapturedStderr();

        if (!row.refusal.empty()) {
            EXPECT_EQ(connection_.Sent, Answer("500", "发卡失败", "0"));
            EXPECT_TRUE(doorlock_.Calls.empty());
            const std::vector<std::string> entries = ReadLogEntries(log_.FileName);
            ASSERT_GT(entries.size(), logged);
            EXPECT_EQ(
                std::vector<std::string>(entries.begin() + static_cast<std::ptrdiff_t>(logged) + 1,
                                         entries.end()),
                (std::vector<std::string>{"执行操作->", row.refusal, "房间(01)发卡失败", "完成一次操作"}));
            EXPECT_NE(errors.find(row.refusal), std::string::npos) << errors;
            refusals.push_back(row.refusal);
            continue;
        }
        EXPECT_EQ(errors, "");
        ASSERT_EQ(doorlock_.Calls.size(), 1u);
        const TGuestCard& call = doorlock_.Calls[0];
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", call.StartDate),
                  FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", row.start));
        EXPECT_NEAR(call.EndDate, row.end, 1e-9);
        EXPECT_EQ(std::vector<std::string>(
                      {call.RegisterId, call.BuildingCode, call.FloorCode, call.RoomCode, call.GuestName}),
                  std::vector<std::string>({"R001", "00", "01", "01", "张三"}));
        EXPECT_EQ(connection_.Sent, Answer("200", "发卡成功", "31"));
    }
    EXPECT_EQ(Rooms(), TRows{});
    EXPECT_EQ(Records(), TRows{});
    EXPECT_EQ(StoreEntries(), refusals);
}

TEST_F(IssueCardTest, ANewCardWithRoomTimesStartsAtTheMomentOfIssueAndStoresItOnlyAfterSuccess) {
    Settings(true, false, 15, 0);
    doorlock_.Result = false;
    ASSERT_TRUE(Serve(IssueCardRequest(Values())));
    EXPECT_EQ(connection_.Sent, Answer("500", "发卡失败", "0"));
    EXPECT_EQ(Rooms(), TRows{});

    doorlock_.Result = true;
    ASSERT_TRUE(Serve(IssueCardRequest(Values())));
    ASSERT_EQ(doorlock_.Calls.size(), 2u);
    EXPECT_NEAR(doorlock_.Calls[1].StartDate, EncodeDateTime(2026, 12, 16, 9, 46),
                1e-9); // clock moved by one
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2026-12-16 09:46:00.000"}}));

    // A later new card moves the stored time and names no new room.
    ASSERT_TRUE(Serve(IssueCardRequest(Values())));
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2026-12-16 09:47:00.000"}}));
    EXPECT_EQ(StoreEntries(), std::vector<std::string>{"新建房间000101"});
}

TEST_F(IssueCardTest, ACopyCardStartsAtTheStoredTimeAndNeverChangesIt) {
    Settings(true, true, 15, 0);
    db_.Execute("insert into T_Room values ('000101', '2026-12-15 14:07:59.123')");
    TIssueCardRequest copy = Values();
    copy.IsCopy = "1";
    ASSERT_TRUE(Serve(IssueCardRequest(copy)));
    ASSERT_EQ(doorlock_.Calls.size(), 1u);
    EXPECT_EQ(doorlock_.Calls[0].StartDate, EncodeDateTime(2026, 12, 15, 14, 7, 59, 123));
    EXPECT_TRUE(doorlock_.Calls[0].IsCopy);
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2026-12-15 14:07:59.123"}}));
    EXPECT_EQ(Records(),
              (TRows{{"R001", "31", "000101", "1", "2026-12-15 14:07:59.123", "2008-05-20 13:45:00.000",
                      "2026-12-18 12:00:00.000", "1", "张三", "2026-12-16 10:01:00.000"}}));
}

// The room's entry is staged before the encoder is called, as every write of a card is: the room's lookups
// find it from then on, and it reaches the store once the encoder is free, also after a failed write.
TEST_F(IssueCardTest, ACopyCardWithoutAStoredTimeEntersTheRoomBeforeTheEncoderAndKeepsItAfterAFailure) {
    Settings(true, false, 15, 0);
    std::optional<TRoomTimeLookup> duringCall;
    doorlock_.During = [&] { duringCall = store_->LookUpLastCheckInTime("000101"); };
    doorlock_.Result = false;
    TIssueCardRequest copy = Values();
    copy.IsCopy = "true";
    ASSERT_TRUE(Serve(IssueCardRequest(copy)));
    ASSERT_TRUE(duringCall.has_value());
    EXPECT_EQ(duringCall->State, TRoomTimeLookup::TState::Found);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", duringCall->Time), "2026-12-16 09:45:00.000");
    const TRows entered{{"000101", "2026-12-16 09:45:00.000"}};
    EXPECT_EQ(Rooms(), entered);
    EXPECT_EQ(StoreEntries(), std::vector<std::string>{"新建房间000101"});
}

TEST_F(IssueCardTest, TheIssueRecordOfAFailedWriteHoldsCardZeroAndTheAdjustedTimes) {
    Settings(false, true, 30, 60);
    doorlock_.Result = false;
    TIssueCardRequest values = Values();
    values.RegisterId = "REG-7";
    values.Building = "";
    ASSERT_TRUE(Serve(IssueCardRequest(values)));
    EXPECT_EQ(connection_.Sent, Answer("500", "发卡失败", "0"));
    EXPECT_EQ(Records(),
              (TRows{{"REG-7", "0", "0101", "1", "2008-05-20 13:30:00.000", "2008-05-20 13:30:00.000",
                      "2026-12-18 13:00:00.000", "0", "张三", "2026-12-16 10:01:00.000"}}));
    EXPECT_EQ(Rooms(), TRows{});
}

TEST_F(IssueCardTest, CopyFlagTexts) {
    Settings(false, false, 0, 0);
    const std::pair<const char*, bool> rows[] = {
        {"1", true},      {"-1", true},     {"2", true},      {"0", false},
        {"00", false},    {"true", true},   {"TRUE", true},   {"True", true},
        {"false", false}, {"FALSE", false}, {"yes", false},   {"", false},
        {"0x1", false},   {"$1", false},    {" 1 ", true},    {"1.5", true},
        {"0.0", false},   {"-0", false},    {"1e3", true},    {"0e5", false},
        {".5", true},     {"5.", true},     {"1e", false},    {"+", false},
        {" true", false}, {"1 2", false},   {"\t0\t", false}, {"9999999999999999999999", true},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(ReadCopyFlag(text), expected) << "'" << text << "'";
    }
    // Through a request as well: the flag reaches the driver.
    TIssueCardRequest values = Values();
    values.IsCopy = " 1.5e0 ";
    ASSERT_TRUE(Serve(IssueCardRequest(values)));
    ASSERT_EQ(doorlock_.Calls.size(), 1u);
    EXPECT_TRUE(doorlock_.Calls[0].IsCopy);
}

TEST_F(IssueCardTest, AnUnreadableRequestTouchesNeitherStoreNorEncoderAndGetsNoAnswer) {
    Settings(true, true, 0, 0);
    const std::string head = "<DoorRequest type=\"IssueCard\">";
    const std::string ten = "<a/><b>R</b><c>00</c><d>01</d><e>01</e><f>G</f><g>2008-05-20</g><h>14:00:00</h>"
                            "<i>2008-05-22</i><j>12:00:00</j>";
    TIssueCardRequest lateCheckOut = Values();
    lateCheckOut.CheckOutTime = "25:00:00";
    TIssueCardRequest badDate = Values();
    badDate.CheckInDate = "2008/05/20";
    const std::pair<const char*, std::string> rows[] = {
        {"four children", head + "<a/><b/><c/><d>01</d></DoorRequest>"},
        {"five children", head + "<a/><b/><c/><d/><e>01</e></DoorRequest>"},
        {"ten children", head + ten + "</DoorRequest>"},
        {"text and comments take no position", head + ten + "<!--k-->text</DoorRequest>"},
        {"check-out at 25:00:00", IssueCardRequest(lateCheckOut)},
        {"date in another format", IssueCardRequest(badDate)},
    };
    for (const auto& [name, request] : rows) {
        SCOPED_TRACE(name);
        EmptyLogFile(log_.FileName);
        EXPECT_FALSE(Serve(request));
        EXPECT_EQ(ReadLogEntries(log_.FileName),
                  (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->"}));
    }
    EXPECT_EQ(connection_.Sent, "");
    EXPECT_TRUE(doorlock_.Calls.empty());
    EXPECT_EQ(Rooms(), TRows{});
    EXPECT_EQ(Records(), TRows{});
}

// The encoder takes the codes in GBK: a code that GBK cannot carry as sent would put another room, or none,
// on the card. Such a request is refused before the store or the encoder is touched; a name is only text on
// the card and is served, and so is a code that merely holds a question mark.
TEST_F(IssueCardTest, ACodeThatGbkWouldChangeIsRefusedBeforeTheStoreAndTheEncoder) {
    Settings(true, true, 0, 0);
    const auto with = [](auto change) {
        TIssueCardRequest values = Values();
        change(values);
        return values;
    };
    struct TRow {
        const char* name;
        TIssueCardRequest values;
        std::string refusal; // the log line of the refusal; empty when the card is issued
    };
    const TRow rows[] = {
        {"room code with U+1D7D5", with([](TIssueCardRequest& v) { v.Room = "0\xF0\x9D\x9F\x95"; }),
         "房号中的字符U+1D7D5无法原样写入门锁卡，拒绝发卡"},
        {"floor code with U+20BB7", with([](TIssueCardRequest& v) { v.Floor = "\xF0\xA0\xAE\xB7"; }),
         "楼层中的字符U+20BB7无法原样写入门锁卡，拒绝发卡"},
        // A copy card of a room without a stored time would enter the room before the encoder.
        {"building code with an emoji, copy card", with([](TIssueCardRequest& v) {
             v.Building = "0\xF0\x9F\x98\x80";
             v.IsCopy = "1";
         }),
         "楼号中的字符U+1F600无法原样写入门锁卡，拒绝发卡"},
        {"room code with a Thai letter after a Chinese one",
         with([](TIssueCardRequest& v) { v.Room = "东\xE0\xB8\x81"; }),
         "房号中的字符U+0E01无法原样写入门锁卡，拒绝发卡"},
        {"question mark as sent", with([](TIssueCardRequest& v) { v.Room = "0?"; }), ""},
        {"guest name outside GBK", with([](TIssueCardRequest& v) { v.Guest = "\xF0\xA0\xAE\xB7野"; }), ""},
    };
    std::vector<std::string> issuedRooms;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(store_->WaitUntilStored(std::chrono::seconds(10)));
        EmptyLogFile(log_.FileName);
        doorlock_.Calls.clear();
        connection_.Sent.clear();
        const std::string request = IssueCardRequest(row.values);
        ASSERT_TRUE(Serve(request));
        if (row.refusal.empty()) {
            EXPECT_EQ(connection_.Sent, Answer("200", "发卡成功", "31"));
            ASSERT_EQ(doorlock_.Calls.size(), 1u);
            EXPECT_EQ(doorlock_.Calls[0].RoomCode, row.values.Room);
            EXPECT_EQ(doorlock_.Calls[0].GuestName, row.values.Guest);
            issuedRooms.push_back(row.values.Building + row.values.Floor + row.values.Room);
            continue;
        }
        EXPECT_EQ(connection_.Sent, Answer("500", "发卡失败", "0"));
        EXPECT_TRUE(doorlock_.Calls.empty());
        // As the log holds them: in GBK, where the character reads "?".
        const auto logged = [](const std::string& text) { return GbkToUtf8(Utf8ToGbk(text)); };
        EXPECT_EQ(
            ReadLogEntries(log_.FileName),
            (std::vector<std::string>{"收到消息: \r\n" + logged(request), "执行操作->", row.refusal,
                                      "房间(" + logged(row.values.Room) + ")发卡失败", "完成一次操作"}));
    }
    // Only the issued cards reached the store: no room entered, no record kept for a refused one.
    TRows rooms;
    TRows records;
    for (const std::string& room : issuedRooms) {
        rooms.push_back({room});
        records.push_back({room});
    }
    EXPECT_TRUE(store_->WaitUntilStored(std::chrono::seconds(10)));
    EXPECT_EQ(db_.Rows("select RoomNo from T_Room order by rowid"), rooms);
    EXPECT_EQ(db_.Rows("select RoomNo from T_IssueCardRecord order by rowid"), records);
}

TEST_F(IssueCardTest, ElementNamesDoNotMatterAndChildrenAfterTheTenthAreIgnored) {
    Settings(false, true, 0, 0);
    const std::string request =
        "<x type=\"IssueCard\"><a>ignored</a><b>R9</b><c>01</c><d>02</d><e>03</e>"
        "<f>G &amp; H</f><g>2024-03-05</g><h>14:07:59</h><i>2024-03-07</i><j>12:00</j>"
        "<k>TRUE</k><l>1</l><m><n/></m></x>";
    ASSERT_TRUE(Serve(request));
    ASSERT_EQ(doorlock_.Calls.size(), 1u);
    EXPECT_EQ(doorlock_.Calls[0].GuestName, "G & H");
    EXPECT_TRUE(doorlock_.Calls[0].IsCopy);
    EXPECT_EQ(connection_.Sent, Answer("200", "发卡成功", "31"));
    EXPECT_EQ(Records(),
              (TRows{{"R9", "31", "010203", "1", "2024-03-05 14:07:59.000", "2024-03-05 14:07:59.000",
                      "2024-03-07 12:00:00.000", "1", "G & H", "2026-12-16 10:01:00.000"}}));
    EXPECT_EQ(ReadLogEntries(log_.FileName).at(2), "房间(03)发卡成功");
}

// The driver raises once the card is written but its number cannot be read back: the run ends there like a
// date that does not read. No answer, no room time and no issue record; a room a copy card entered before the
// encoder stays entered; the reason names the room and the card left written, for the front desk to erase.
TEST_F(IssueCardTest, ADriverErrorAfterTheWriteEndsTheRequestUnansweredAndStoresNothingAfterIt) {
    struct TRow {
        const char* name;
        const char* isCopy;
        TRows rooms;
    } const rows[] = {
        {"a new card", "0", {}},
        {"a copy card for a room with no stored time", "1", {{"000101", "2026-12-16 10:00:00.000"}}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        Settings(true, true, 0, 0);
        db_.Execute("delete from T_Room; delete from T_IssueCardRecord");
        std::filesystem::remove(log_.FileName);
        // The encoder's text is quoted as it came, its control characters escaped.
        doorlock_.During = [] { throw EConvertError("卡片标识'Z\r\nZ'不是有效的卡号"); };
        TIssueCardRequest values = Values();
        values.IsCopy = row.isCopy;
        const TRequestOutcome served = Serve(IssueCardRequest(values));
        ASSERT_FALSE(served);
        EXPECT_EQ(served.Cause(), TRequestEnd::WrittenCardUnknown);
        EXPECT_EQ(served.Why(), "房间(01)的卡已写入，但卡号无法读取(卡片标识'Z\\r\\nZ'不是有效的卡号)，"
                                "未记录也未应答，请注销这张卡后重新发卡");
        EXPECT_EQ(connection_.Sent, "");
        EXPECT_EQ(doorlock_.Calls.size(), 1u);
        doorlock_.Calls.clear();
        EXPECT_EQ(Rooms(), row.rooms);
        EXPECT_EQ(Records(), TRows{});
        // Only what came before the driver and the store's own entries: no outcome, no end of the operation.
        for (const std::string& entry : ReadLogEntries(log_.FileName)) {
            EXPECT_TRUE(entry.rfind("房间(", 0) != 0 && entry != "完成一次操作") << entry;
        }
        EXPECT_TRUE(encoderLock_.try_lock());
        encoderLock_.unlock();
    }
}

// The test dialog's card runs from the typed times, no delay added, and is refused like a request's when it
// would open no door: no card, no room entered, no issue record, the reason in the log and on stderr.
TEST_F(IssueCardTest, TheTestDialogsValuesRunFromTheTypedCheckInAndCheckOut) {
    struct TRow {
        const char* name;
        bool useRoomTimes;
        bool copy;
        TDateTime checkIn, checkOut;
        std::string refusal; // empty when the card is written
    } const rows[] = {
        {"a check-out in the check-in's minute", false, false, EncodeDateTime(2026, 12, 16, 9, 0, 20),
         EncodeDateTime(2026, 12, 16, 9, 0, 40),
         "房间000101的卡结束时间2026-12-16 09:00不晚于开始时间2026-12-16 09:00，这张卡打不开门，拒绝发卡"},
        // The copy card would start now (before any card moved the clock) less DelayMinutes, and enter the
        // room, which has no stored time.
        {"a copy card whose check-out lies before its start", true, true, EncodeDateTime(2026, 12, 16, 9, 0),
         EncodeDateTime(2026, 12, 16, 9, 15),
         "房间000101的卡结束时间2026-12-16 09:15不晚于开始时间2026-12-16 09:30，这张卡打不开门，拒绝发卡"},
        {"typed times", false, false, EncodeDateTime(2026, 12, 16, 9, 0), EncodeDateTime(2026, 12, 18, 10, 0),
         ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        Settings(row.useRoomTimes, true, 30, 60);
        db_.Execute("delete from T_Room; delete from T_IssueCardRecord");
        EmptyLogFile(log_.FileName);
        doorlock_.Calls.clear();
        TIssueCardValues values;
        values.BuildingCode = "00";
        values.FloorCode = "01";
        values.RoomCode = "01";
        values.GuestName = "Test";
        values.CheckIn = row.checkIn;
        values.CheckOut = row.checkOut;
        values.IsCopy = row.copy;
        int64_t cardNo = 0;
        ::testing::internal::CaptureStderr();
        {
            std::lock_guard encoder(encoderLock_);
            EXPECT_EQ(RunIssueCard(Context(), values, TIssueCardCaller::TestDialog, cardNo).Result.Value(),
                      row.refusal.empty() ? TIssueCardResult::Issued : TIssueCardResult::NotIssued);
        }
        const std::string errors = ::testing::internal::GetCapturedStderr();
        if (!row.refusal.empty()) {
            EXPECT_EQ(cardNo, 0);
            EXPECT_TRUE(doorlock_.Calls.empty());
            EXPECT_EQ(Records(), TRows{});
            EXPECT_EQ(Rooms(), TRows{});
            EXPECT_EQ(ReadLogEntries(log_.FileName), std::vector<std::string>{row.refusal});
            EXPECT_NE(errors.find(row.refusal), std::string::npos) << errors;
            continue;
        }
        EXPECT_EQ(cardNo, 31);
        ASSERT_EQ(doorlock_.Calls.size(), 1u);
        EXPECT_EQ(doorlock_.Calls[0].StartDate, values.CheckIn);
        EXPECT_EQ(doorlock_.Calls[0].EndDate, values.CheckOut);
        EXPECT_EQ(Records(),
                  (TRows{{"", "31", "000101", "1", "2026-12-16 09:00:00.000", "2026-12-16 09:00:00.000",
                          "2026-12-18 10:00:00.000", "0", "Test", "2026-12-16 10:01:00.000"}}));
    }
}

// Client.mdb moved away (or any store that cannot answer): a copy card is refused rather than written from
// the current time, and its refusal is recorded once the store is back.
TEST_F(IssueCardTest, ACopyCardWhoseRoomTimeCannotBeReadIsRefusedWithoutTouchingTheEncoder) {
    Settings(true, true, 15, 0);
    const auto moved = folder_.Path() / "Client.mdb.away";
    std::filesystem::rename(folder_.Path() / "Client.mdb", moved);
    TIssueCardRequest copy = Values();
    copy.IsCopy = "1";
    ASSERT_TRUE(Serve(IssueCardRequest(copy)));
    EXPECT_EQ(connection_.Sent, Answer("500", "发卡失败", "0"));
    EXPECT_TRUE(doorlock_.Calls.empty());
    // Between the request's own lines: the store's lines, then the refusal that names the room.
    // The store's writer says on its own time that the store is away; those lines are left out here.
    std::vector<std::string> log = ReadLogEntries(log_.FileName);
    log.erase(std::remove_if(log.begin(), log.end(),
                             [](const std::string& e) { return e.rfind("记录库", 0) == 0; }),
              log.end());
    const auto refusal = std::find_if(log.begin(), log.end(), [](const std::string& e) {
        return e.rfind("无法读取房间000101的入住时间，未制作复制卡: ", 0) == 0;
    });
    ASSERT_NE(refusal, log.end());
    ASSERT_NE(refusal + 1, log.end());
    EXPECT_EQ(*(refusal + 1), "房间(01)发卡失败");

    std::filesystem::rename(moved, folder_.Path() / "Client.mdb");
    ASSERT_TRUE(WaitUntil([&] { return store_->PendingCount() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(Records(), (TRows{{"R001", "0", "000101", "1", "NULL", "2008-05-20 13:45:00.000",
                                 "2026-12-18 12:00:00.000", "1", "张三", "2026-12-16 10:00:00.000"}}));
    EXPECT_EQ(Rooms(), TRows{});
}

// The room time of a new card written while the store was away reaches the next copy card: from the journal
// while the store is away, from the store once it is back, and from the journal again after a restart.
TEST_F(IssueCardTest, ANewCardsStartReachesTheNextCopyCardThroughAnOutageAndARestart) {
    Settings(true, false, 0, 0);
    db_.Execute("insert into T_Room values ('000101', '2026-12-01 12:00:00.000')");
    const auto moved = folder_.Path() / "Client.mdb.away";
    std::filesystem::rename(folder_.Path() / "Client.mdb", moved);
    ASSERT_TRUE(Serve(IssueCardRequest(Values())));
    EXPECT_EQ(connection_.Sent, Answer("200", "发卡成功", "31"));
    const TDateTime newStart = IssueMoment;

    TIssueCardRequest copy = Values();
    copy.IsCopy = "1";
    ASSERT_TRUE(Serve(IssueCardRequest(copy)));
    ASSERT_EQ(doorlock_.Calls.size(), 2u);
    EXPECT_EQ(doorlock_.Calls[1].StartDate, newStart);

    // A restart while the store is still away: the journal holds the time.
    store_.reset();
    store_ = std::make_unique<TDoorlockRecordManager>((folder_.Path() / "Client.mdb").generic_string(),
                                                      TLog(&log_));
    store_->Open();
    ASSERT_TRUE(Serve(IssueCardRequest(copy)));
    ASSERT_EQ(doorlock_.Calls.size(), 3u);
    EXPECT_EQ(doorlock_.Calls[2].StartDate, newStart);

    std::filesystem::rename(moved, folder_.Path() / "Client.mdb");
    ASSERT_TRUE(WaitUntil([&] { return store_->PendingCount() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2026-12-16 10:00:00.000"}}));
    ASSERT_TRUE(Serve(IssueCardRequest(copy)));
    ASSERT_EQ(doorlock_.Calls.size(), 4u);
    EXPECT_EQ(doorlock_.Calls[3].StartDate, newStart);
}

// Client.mdb moved away and back: the first copy card once it is back is served, however many copies were
// refused while it was away, and whether or not refused copies left records for the writer to retry with.
TEST_F(IssueCardTest, TheFirstCopyCardOnceTheStoreIsBackIsServed) {
    struct TRow {
        const char* name;
        bool saveRecord;
        int refusedCopies;
    } const rows[] = {
        {"one copy refused, no issue records", false, 1},
        {"three copies refused, no issue records", false, 3},
        {"one copy refused, with issue records", true, 1},
    };
    const auto moved = folder_.Path() / "Client.mdb.away";
    const TDateTime stored = EncodeDateTime(2026, 12, 15, 14, 7, 59, 123);
    TIssueCardRequest copy = Values();
    copy.IsCopy = "1";
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        Settings(true, row.saveRecord, 0, 0);
        db_.Execute("delete from T_Room; insert into T_Room values ('000101', '2026-12-15 14:07:59.123')");
        doorlock_.Calls.clear();
        std::filesystem::rename(folder_.Path() / "Client.mdb", moved);
        for (int i = 0; i < row.refusedCopies; ++i) {
            connection_.Sent.clear();
            ASSERT_TRUE(Serve(IssueCardRequest(copy)));
            EXPECT_EQ(connection_.Sent, Answer("500", "发卡失败", "0"));
        }
        std::filesystem::rename(moved, folder_.Path() / "Client.mdb");
        connection_.Sent.clear();
        ASSERT_TRUE(Serve(IssueCardRequest(copy)));
        EXPECT_EQ(connection_.Sent, Answer("200", "发卡成功", "31"));
        ASSERT_EQ(doorlock_.Calls.size(), 1u);
        EXPECT_EQ(doorlock_.Calls[0].StartDate, stored);
        ASSERT_TRUE(WaitUntil([&] { return store_->PendingCount() == 0; }, std::chrono::seconds(30)));
    }
}

// A clock stepped forward and back (30 days, a day, minutes), as the room's stored start and the clock
// meet: a copy card whose start lies ahead of the clock by more than a negative DelayMinutes and the card's
// minute allows is refused, and a new card that starts before the room's stored start is written with a
// warning in the log and on stderr. A card whose check-out is not later than the start chosen for it (the
// moment of issue, or the room's stored start) is refused with nothing stored: no record, no room entered,
// the room's start unchanged.
TEST_F(IssueCardTest, AStoredStartAheadOfTheClockRefusesTheCopyAndAWarnsANewCardThatGoesBack) {
    struct TRow {
        const char* name;
        bool copy;
        int delay;
        TDateTime stored;   // the room's start in the store
        bool issued;        // the card is written (from the stored start for a copy)
        std::string logged; // the run's own entry, if any
        const char* checkOut = "2026-12-18 12:00:00";
        bool recorded = true; // an issue record is kept
    } const rows[] = {
        {"a copy of a card written while the clock was 30 days ahead", true, 0,
         EncodeDateTime(2027, 1, 15, 10, 0, 0), false,
         "房间000101已存的开始时间2027-01-15 10:00:00晚于当前时间2026-12-16 "
         "10:00:00，未制作复制卡，请检查系统时钟"},
        {"a copy whose start lies within the negative delay", true, -15,
         EncodeDateTime(2026, 12, 16, 10, 15, 0), true, ""},
        {"a copy whose start lies beyond the negative delay", true, -15,
         EncodeDateTime(2026, 12, 16, 10, 17, 0), false,
         "房间000101已存的开始时间2026-12-16 10:17:00晚于当前时间2026-12-16 "
         "10:00:00，未制作复制卡，请检查系统时钟"},
        {"a copy whose start lies less than a minute ahead", true, 10,
         EncodeDateTime(2026, 12, 16, 10, 0, 59), true, ""},
        {"a copy whose start lies more than a minute ahead", true, 10, EncodeDateTime(2026, 12, 16, 10, 1, 1),
         false,
         "房间000101已存的开始时间2026-12-16 10:01:01晚于当前时间2026-12-16 "
         "10:00:00，未制作复制卡，请检查系统时钟"},
        {"a copy of a card from yesterday", true, 0, EncodeDateTime(2026, 12, 15, 10, 0, 0), true, ""},
        {"a new card with the clock a day back", false, 0, EncodeDateTime(2026, 12, 17, 10, 0, 0), true,
         "房间000101新卡的开始时间2026-12-16 10:00:00早于该房间已存的开始时间2026-12-17 "
         "10:00:00，请检查系统时钟"},
        {"a new card within a negative delay of the last", false, -15,
         EncodeDateTime(2026, 12, 16, 10, 10, 0), true, ""},
        {"a new card after yesterday's", false, 0, EncodeDateTime(2026, 12, 15, 10, 0, 0), true, ""},
        {"a new card whose check-out has passed", false, 15, EncodeDateTime(2026, 12, 15, 10, 0, 0), false,
         "房间000101的卡结束时间2026-12-16 09:45不晚于开始时间2026-12-16 09:45，这张卡打不开门，拒绝发卡",
         "2026-12-16 09:45:30", false},
        {"a copy whose check-out is its room's start", true, 0, EncodeDateTime(2026, 12, 15, 10, 0, 0), false,
         "房间000101的卡结束时间2026-12-15 10:00不晚于开始时间2026-12-15 10:00，这张卡打不开门，拒绝发卡",
         "2026-12-15 10:00:00", false},
        // The room would be entered with the moment of issue before the encoder.
        {"a copy for a room with no stored start whose check-out has passed", true, 0, 0, false,
         "房间000101的卡结束时间2026-12-15 10:00不晚于开始时间2026-12-16 10:00，这张卡打不开门，拒绝发卡",
         "2026-12-15 10:00:00", false},
    };
    doorlock_.During = {};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        Settings(true, true, row.delay, 0);
        db_.Execute("delete from T_Room; delete from T_IssueCardRecord");
        if (row.stored != 0) {
            db_.Execute("insert into T_Room values ('000101', '" + DateTimeToStoreText(row.stored) + "')");
        }
        EmptyLogFile(log_.FileName);
        doorlock_.Calls.clear();
        connection_.Sent.clear();
        TIssueCardRequest values = Values();
        values.IsCopy = row.copy ? "1" : "0";
        values.CheckOutDate = std::string(row.checkOut).substr(0, 10);
        values.CheckOutTime = std::string(row.checkOut).substr(11);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(Serve(IssueCardRequest(values)));
        const std::string errors = ::testing::internal::GetCapturedStderr();

        const TDateTime start =
            row.copy && row.stored != 0 ? row.stored : IncMinutes(IssueMoment, -row.delay);
        EXPECT_EQ(connection_.Sent,
                  row.issued ? Answer("200", "发卡成功", "31") : Answer("500", "发卡失败", "0"));
        ASSERT_EQ(doorlock_.Calls.size(), row.issued ? 1u : 0u);
        if (row.issued) {
            EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", doorlock_.Calls[0].StartDate),
                      FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", start));
        }
        // A new card moves the room's start as it always did; a copy never does.
        const bool moved = !row.copy && row.issued;
        const TRows rooms = row.stored == 0 && !moved
                                ? TRows{}
                                : TRows{{"000101", DateTimeToStoreText(moved ? start : row.stored)}};
        EXPECT_EQ(Rooms(), rooms);
        const auto records = Records();
        ASSERT_EQ(records.size(), row.recorded ? 1u : 0u);
        if (row.recorded) {
            EXPECT_EQ(records[0][1], row.issued ? "31" : "0");
            EXPECT_EQ(records[0][4], DateTimeToStoreText(start));
        }
        EXPECT_EQ(StoreEntries(),
                  row.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.logged});
        EXPECT_EQ(errors.find(row.logged.empty() ? "ostrel-doorlock" : row.logged) != std::string::npos,
                  !row.logged.empty())
            << errors;
    }
}

// Each request's entries in the order of its steps, and "新建房间" only once the store has added the room's
// row: never while the encoder runs, never for a row the store refuses (a copy card for a room whose row
// holds no time, in a store that keeps one row per room).
TEST_F(IssueCardTest, ANewRoomIsNamedOnlyOnceTheStoreHasAddedItsRow) {
    struct TRow {
        const char* name;
        bool copy;
        const char* rooms; // what T_Room holds before the request
        bool named;        // "新建房间000151" follows
        bool refused;      // the store refuses the room's entry
    } const rows[] = {
        {"a copy card for an unknown room", true, "", true, false},
        {"a new card for an unknown room", false, "", true, false},
        {"a new card for a known room", false, "('000151', '2026-12-15 10:00:00.000')", false, false},
        {"a copy card for a known room", true, "('000151', '2026-12-15 10:00:00.000')", false, false},
        // Last: the refused time goes on answering the room's lookups.
        {"a copy card for a room whose row holds no time", true, "('000151', NULL)", false, true},
    };
    Settings(true, false, 0, 0);
    std::vector<std::string> atEncoder;
    doorlock_.During = [&] { atEncoder = ReadLogEntries(log_.FileName); };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        db_.Execute("delete from T_Room");
        if (*row.rooms != '\0') {
            db_.Execute(std::string("insert into T_Room values ") + row.rooms);
        }
        EmptyLogFile(log_.FileName);
        TIssueCardRequest values = Values();
        values.Room = "51";
        values.IsCopy = row.copy ? "1" : "0";
        connection_.Sent.clear();
        ASSERT_TRUE(Serve(IssueCardRequest(values)));
        EXPECT_EQ(connection_.Sent, Answer("200", "发卡成功", "31"));
        ASSERT_TRUE(store_->WaitUntilStored(std::chrono::seconds(10)));

        ASSERT_FALSE(atEncoder.empty());
        EXPECT_EQ(atEncoder[0].rfind("收到消息: ", 0), 0u) << atEncoder[0];
        EXPECT_EQ(std::vector<std::string>(atEncoder.begin() + 1, atEncoder.end()),
                  std::vector<std::string>{"执行操作->"});
        // The request's own entries, then what the store's writer said on its own time.
        std::vector<std::string> own;
        std::vector<std::string> named;
        std::vector<std::string> refusals;
        const std::vector<std::string> entries = ReadLogEntries(log_.FileName);
        for (auto entry = entries.begin() + 1; entry != entries.end(); ++entry) {
            if (entry->rfind("新建房间", 0) == 0) {
                named.push_back(*entry);
            } else if (entry->rfind("记录库拒绝了这条记录", 0) == 0) {
                refusals.push_back(*entry);
            } else {
                own.push_back(*entry);
            }
        }
        EXPECT_EQ(own, (std::vector<std::string>{"执行操作->", "房间(51)发卡成功", "完成一次操作"}));
        EXPECT_EQ(named, row.named ? std::vector<std::string>{"新建房间000151"} : std::vector<std::string>{});
        ASSERT_EQ(refusals.size(), row.refused ? 1u : 0u);
        if (row.refused) {
            EXPECT_NE(refusals[0].find("UNIQUE constraint failed: T_Room.RoomNo"), std::string::npos)
                << refusals[0];
        }
    }
}

// A client that gives up while its request waits: it gets no card, nothing is stored and no answer is sent,
// wherever the server notices.
TEST_F(IssueCardTest, ARequestWhoseClientHasGoneIsDroppedBeforeTheEncoder) {
    Settings(true, true, 0, 0);
    struct TRow {
        const char* name;
        int goneFromCheck; // the connection reads as gone from its nth question on
        bool lockHeld;     // another run holds the encoder meanwhile
    } const rows[] = {{"already gone as it asks for the busy lock", 1, true},
                      {"while waiting for the lock", 2, true},
                      {"right before the encoder call", 1, false}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EmptyLogFile(log_.FileName);
        std::atomic<int> checks = 0;
        connection_.Gone = [&] { return ++checks >= row.goneFromCheck; };
        TIssueCardRequest copy = Values();
        copy.IsCopy = "1";
        if (row.lockHeld) {
            std::unique_lock other(encoderLock_);
            bool served = true;
            std::thread waiting([&] { served = Serve(IssueCardRequest(copy)).Ok(); });
            waiting.join();
            EXPECT_FALSE(served);
        } else {
            EXPECT_FALSE(Serve(IssueCardRequest(copy)));
        }
        EXPECT_EQ(ReadLogEntries(log_.FileName).back(), "客户端已断开连接，请求未执行");
    }
    EXPECT_EQ(connection_.Sent, "");
    EXPECT_TRUE(doorlock_.Calls.empty());
    EXPECT_EQ(Rooms(), TRows{});
    EXPECT_EQ(Records(), TRows{});
    EXPECT_TRUE(encoderLock_.try_lock());
    encoderLock_.unlock();
}

// A body that cannot be read has nothing for the encoder to do: it ends while another run holds the encoder,
// with the same entries as ever.
TEST_F(IssueCardTest, AnUnreadableBodyWaitsForNoEncoder) {
    Settings(true, true, 0, 0);
    const std::string request = "<DoorRequest type=\"IssueCard\"><a/><b/><c/><d>01</d></DoorRequest>";
    std::unique_lock otherRun(encoderLock_);
    auto serving = std::async(std::launch::async, [&] { return Serve(request); });
    ASSERT_EQ(serving.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "still waiting for the encoder";
    otherRun.unlock();
    EXPECT_FALSE(serving.get());
    EXPECT_EQ(ReadLogEntries(log_.FileName),
              (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->"}));
    EXPECT_TRUE(doorlock_.Calls.empty());
}

TEST_F(IssueCardTest, AValueIsItsTextAndCdataWithCommentsSkippedAndBlanksKept) {
    Settings(false, false, 0, 0);
    const std::pair<const char*, const char*> rows[] = {
        {"A<!--x-->B", "AB"},       {"<![CDATA[x<y & z]]>", "x<y & z"},
        {"a<![CDATA[b]]>c", "abc"}, {"   ", "   "},
        {" 张三 ", " 张三 "},       {"<?pi x?>G", "G"},
    };
    for (const auto& [sent, expected] : rows) {
        doorlock_.Calls.clear();
        TIssueCardRequest values = Values();
        values.Guest = sent;
        ASSERT_TRUE(Serve(IssueCardRequest(values))) << sent;
        ASSERT_EQ(doorlock_.Calls.size(), 1u) << sent;
        EXPECT_EQ(doorlock_.Calls[0].GuestName, expected) << sent;
    }
}

} // namespace
