/*
 * Drives the four door-lock operations, plus closing the port and the option dialog, against a
 * fake vendor library that records its calls and returns the results a test sets. Table rows run
 * one after another, mostly on the fixture's one door lock, so a row first clears the fake and the
 * log and then sets its own option or result. After the call a test compares the recorded library
 * calls, the log lines, the beep count and the card number handed back. State the door lock keeps
 * between calls, such as a port failure waiting for a reopen, therefore carries over from row to
 * row.
 */
#include "common/DateTimeUnit.h"
#include "common/TextUnit.h"
#include "EncoderTestSupport.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// The 59 seconds show that card times are cut to the minute, not rounded: 13:07:59 must be written
// as 1307, and 14:07:59 as 1407.
const TDateTime March5 = EncodeDateTime(2024, 3, 5, 13, 7, 59);
const TDateTime March7 = EncodeDateTime(2024, 3, 7, 14, 7, 59);

class ScRF75DoorlockTest : public EncoderTest {
protected:
    // Issues the test dialog's card. With the default hotel code 12345678 the data sent starts
    // with 12345678000101, which the failure table below relies on.
    bool IssueCard(int64_t& cardNo) {
        return doorlock_.IssueCard({"R001", "00", "01", "01", "Test", March5, March7, false}, cardNo);
    }

    // Built with the fixture object, before SetUp runs, so option_ and log_ must already exist
    // when the base constructor ends. Options changed later still take effect, because the
    // operations read them when they are called.
    TObservedDoorlock doorlock_{libraries_, *option_, *log_};
};

// Lets a table row name the method to run. The tests choose with a chain of conditions whose last
// branch is EraseCard, so a value a chain does not test for would run an erase.
enum class TOperation { OpenPort, IssueCard, ReadCard, EraseCard };

struct TGuestCardRow {
    const char* name;
    std::string hotelId;
    TGuestCard card;
    std::string expected; // the bytes myRFGuestCard receives
};

TEST_F(ScRF75DoorlockTest, IssueCardWritesGuestCardDataThenReadsTheNumberBack) {
    // A std::string, so that the adjacent literals in the rows can be joined to it with +.
    const std::string fixed = GuestCardFixedCode;
    const TDateTime lastSecond = EncodeDateTime(2024, 3, 5, 23, 59, 59);
    const TDateTime midnight = EncodeDateTime(2024, 3, 6);
    // 13:29:59.9996 rounds to the millisecond first, so it is written as 13:30.
    const TDateTime almostHalfPast = EncodeDateTime(2024, 3, 5, 13, 30) - 0.4 / 86400000.0;
    // Fixes the fields the rows do not vary. The copy flag is true here and false in the row that
    // builds its card by hand, yet both expect the same data.
    const auto card = [](const std::string& building, TDateTime start, TDateTime end) {
        return TGuestCard{"R001", building, "01", "01", "Test", start, end, true};
    };
    // The expected data is the hotel code, the building and the two further codes, start and end
    // as yyMMddHHmm, then the fixed code. The first row gives 12345678, 00 01 01, 2403051307 and
    // 2403071407. The GBK literals are split before 0101 because a hex escape takes in all hex
    // digits that follow it, so \xA5 and 0101 in one literal would be read as a single escape.
    const std::vector<TGuestCardRow> rows = {
        {"test dialog defaults", "12345678", card("00", March5, March7),
         "12345678"
         "000101"
         "2403051307"
         "2403071407" +
             fixed},
        {"empty hotel code", "", card("00", March5, March7),
         "000101"
         "2403051307"
         "2403071407" +
             fixed},
        {"23:59:59 keeps 2359", "12345678", card("00", lastSecond, lastSecond),
         "12345678"
         "000101"
         "2403052359"
         "2403052359" +
             fixed},
        {"midnight gives 0000", "12345678", card("00", midnight, midnight),
         "12345678"
         "000101"
         "2403060000"
         "2403060000" +
             fixed},
        {"the register id, the guest's name and the copy flag are not written", "12345678",
         TGuestCard{"REG-9", "00", "01", "01", "王五", March5, March7, false},
         "12345678"
         "000101"
         "2403051307"
         "2403071407" +
             fixed},
        {"millisecond rounding", "12345678", card("00", almostHalfPast, March7),
         "12345678"
         "000101"
         "2403051330"
         "2403071407" +
             fixed},
        {"codes of other lengths joined as they are", "H1", card("A", March5, March7),
         "H1"
         "A0101"
         "2403051307"
         "2403071407" +
             fixed},
        {"Chinese codes are sent as GBK", "酒店", card("东楼", March5, March7),
         "\xBE\xC6\xB5\xEA"
         "\xB6\xAB\xC2\xA5"
         "0101"
         "2403051307"
         "2403071407" +
             fixed},
    };
    for (const TGuestCardRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakeVendor().Reset();
        ForgetLog();
        // Set after the door lock was built; the hotel code is picked up at the time of the call.
        option_->HotelId.Set(row.hotelId);
        int64_t cardNo = 0;

        EXPECT_TRUE(doorlock_.IssueCard(row.card, cardNo));

        EXPECT_EQ(FakeVendor().Calls(),
                  (std::vector<std::string>{"myRFGuestCard(" + row.expected + ")", "ReadCardID(fresh)"}));
        // 31 is 0x1F, the number the fake's card gives after Reset unless a test sets other bytes.
        EXPECT_EQ(cardNo, 31);
        EXPECT_EQ(LogEntries(), std::vector<std::string>{"发卡成功,卡号为:31"});
    }
}

TEST_F(ScRF75DoorlockTest, GuestCardDataOfTheTestDialogIs42Characters) {
    int64_t cardNo = 0;
    // Stops the test when issuing fails, since the next line needs a recorded call.
    ASSERT_TRUE(IssueCard(cardNo));
    const std::string call = FakeVendor().Calls().at(0);
    // The 42 characters are 8 for the hotel code, 6 for the three room codes, 10 for each of the
    // two times and 8 for the fixed code. The size of the call's name and brackets is added
    // because the fake records them with the data.
    EXPECT_EQ(call.size(), std::string("myRFGuestCard()").size() + 42) << call;
    EXPECT_EQ(std::string(GuestCardFixedCode).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(std::string(GuestCardFixedCode).size(), 8u);
}

struct TSuccessRow {
    const char* name;
    TOperation operation;
    std::string portName;
    std::vector<std::string> calls;
    std::string entry;
    int beeps;
};

TEST_F(ScRF75DoorlockTest, EachOperationLogsItsSuccessAndBeepsBeforeTheLine) {
    // In GBK the two Chinese characters take two bytes each, so the erase row expects four bytes
    // and then 8888.
    option_->HotelId.Set("东楼8888");
    const std::vector<TSuccessRow> rows = {
        {"open COM1", TOperation::OpenPort, "COM1", {"OPEN_COM(1)"}, "串口打开成功:COM1", 0},
        {"open COM9", TOperation::OpenPort, "COM9", {"OPEN_COM(9)"}, "串口打开成功:COM9", 0},
        // Any other name gives port number 0, and the line names the port as stored.
        {"open COM10", TOperation::OpenPort, "COM10", {"OPEN_COM(0)"}, "串口打开成功:COM10", 0},
        {"open com1", TOperation::OpenPort, "com1", {"OPEN_COM(0)"}, "串口打开成功:com1", 0},
        {"open unnamed", TOperation::OpenPort, "", {"OPEN_COM(0)"}, "串口打开成功:", 0},
        {"read", TOperation::ReadCard, "COM1", {"ReadCardID(fresh)"}, "读卡成功,卡号为:31", 1},
        {"erase with the GBK hotel code",
         TOperation::EraseCard,
         "COM1",
         {"WriteCardXX(\xB6\xAB\xC2\xA5"
          "8888)"},
         "销卡成功",
         1},
    };
    for (const TSuccessRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakeVendor().Reset();
        // The returned count is the baseline for the beep check below: a beep that came after the
        // success line would see a larger count.
        const std::size_t logged = ForgetLog();
        doorlock_.Beeps = 0;
        // Preset to the baseline so that the final comparison also holds for the open rows, which
        // do not beep.
        doorlock_.LogEntriesAtBeep = logged;
        option_->PortName.Set(row.portName);
        int64_t cardNo = 0;

        // Handles open and read by name; a row with IssueCard would end up erasing.
        const bool done = row.operation == TOperation::OpenPort   ? doorlock_.OpenPort()
                          : row.operation == TOperation::ReadCard ? doorlock_.ReadCard(cardNo)
                                                                  : doorlock_.EraseCard();

        EXPECT_TRUE(done);
        EXPECT_EQ(FakeVendor().Calls(), row.calls);
        EXPECT_EQ(LogEntries(), std::vector<std::string>{row.entry});
        EXPECT_EQ(doorlock_.Beeps, row.beeps);
        EXPECT_EQ(doorlock_.LogEntriesAtBeep, logged);
    }
}

TEST_F(ScRF75DoorlockTest, IssueCardBeepsAfterTheReadBackAndBeforeTheSuccessLine) {
    int64_t cardNo = 0;
    ASSERT_TRUE(IssueCard(cardNo));
    EXPECT_EQ(doorlock_.Beeps, 1);
    // No line was in the log when the beep came, and one is there at the end. That the beep waits
    // for the read-back shows in the failure table, where a failed read-back leaves the count at
    // 0.
    EXPECT_EQ(doorlock_.LogEntriesAtBeep, 0u);
    EXPECT_EQ(LogEntries().size(), 1u);
}

struct TFailingStep {
    const char* name;
    TOperation operation;
    // The library function that is made to fail; the others keep succeeding.
    const char* entryPoint;
    // The text before the error text. Just the erase prefix ends in a colon.
    std::string prefix;
    std::vector<std::string> calls;
};

TEST_F(ScRF75DoorlockTest, EachFailureCodeLogsPrefixAndTextAndKeepsCardNo) {
    const std::string issueData = "12345678000101"
                                  "2403051307"
                                  "2403071407" +
                                  std::string(GuestCardFixedCode);
    // When the read-back fails the card has already been written, so both calls are expected and
    // the prefix differs from that of a failed write.
    const std::vector<TFailingStep> steps = {
        {"issue, write fails",
         TOperation::IssueCard,
         "myRFGuestCard",
         "发卡失败",
         {"myRFGuestCard(" + issueData + ")"}},
        {"issue, read-back fails",
         TOperation::IssueCard,
         "ReadCardID",
         "发卡后读卡失败",
         {"myRFGuestCard(" + issueData + ")", "ReadCardID(fresh)"}},
        {"read", TOperation::ReadCard, "ReadCardID", "读卡失败", {"ReadCardID(fresh)"}},
        {"erase", TOperation::EraseCard, "WriteCardXX", "销卡失败:", {"WriteCardXX(12345678)"}},
    };
    // Codes 4 and 20 must stay out of this list. They mark the port as lost, and since doorlock_
    // is shared by the rows, the next operation would first call CLOSE_COM and OPEN_COM and no
    // longer match step.calls.
    const std::vector<std::pair<int32_t, std::string>> codes = {
        {2, "发卡机上没有卡!"},
        {19, "卡工作模式错误！"},
        {21, "其他未定义错误!"},
        {24, "不是本系统的卡，不能使用!!"},
        {300, "其他未定义错误!"},
        {-1, "其他未定义错误!"},
        // The bridge's own failure code means nothing from a library in the process.
        {BridgeFailedCode, "其他未定义错误!"},
    };
    for (const TFailingStep& step : steps) {
        for (const auto& [code, text] : codes) {
            SCOPED_TRACE(std::string(step.name) + ", code " + std::to_string(code));
            // Also drops the result set for the step before. Otherwise the write would still fail
            // in the read-back step and ReadCardID would not be reached.
            FakeVendor().Reset();
            FakeVendor().SetResult(step.entryPoint, code);
            ForgetLog();
            doorlock_.Beeps = 0;
            // A value the fake's card does not give, so a failed operation that stored 31 or 0
            // would be noticed.
            int64_t cardNo = 777;

            const bool done = step.operation == TOperation::IssueCard  ? IssueCard(cardNo)
                              : step.operation == TOperation::ReadCard ? doorlock_.ReadCard(cardNo)
                                                                       : doorlock_.EraseCard();

            EXPECT_FALSE(done);
            EXPECT_EQ(cardNo, 777);
            EXPECT_EQ(FakeVendor().Calls(), step.calls);
            EXPECT_EQ(LogEntries(), std::vector<std::string>{step.prefix + text});
            EXPECT_EQ(doorlock_.Beeps, 0);
        }
    }
}

TEST_F(ScRF75DoorlockTest, ClosePortReturnsTrueWhateverTheLibrarySays) {
    // 4 is the serial-port error, which a card operation would report; closing ignores it and logs
    // nothing.
    FakeVendor().SetResult("CLOSE_COM", 4);
    EXPECT_TRUE(doorlock_.ClosePort());
    EXPECT_EQ(FakeVendor().Calls(), std::vector<std::string>{"CLOSE_COM()"});
    EXPECT_TRUE(LogEntries().empty());
}

struct TPortLossRow {
    const char* name;
    int32_t code;
    // Whether the next card operation must close and open the port first.
    bool reopens;
};

// After a failure at the port, the next card operation first closes and reopens it; the failed operation is
// never repeated. A failure of the card leaves the port alone.
TEST_F(ScRF75DoorlockTest, APortFailureReopensThePortBeforeTheNextOperationOnly) {
    const std::vector<TPortLossRow> rows = {
        {"serial-port error", 4, true},
        {"no answer", 20, true},
        {"no card", 2, false},
        // The bridge's failure code, but from a library in the process, where no bridge holds the port.
        {"the bridge's code from a library in the process", BridgeFailedCode, false},
    };
    for (const TPortLossRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new door lock for each row, so that a reopen left pending by one row cannot reach the
        // next. Its first read goes straight to ReadCardID without opening the port.
        TScRF75Doorlock doorlock(libraries_, *option_, TLog(log_.get()));
        FakeVendor().Reset();
        FakeVendor().SetResult("ReadCardID", row.code);
        ForgetLog();
        int64_t cardNo = 0;
        EXPECT_FALSE(doorlock.ReadCard(cardNo));
        EXPECT_EQ(FakeVendor().Calls(), std::vector<std::string>{"ReadCardID(fresh)"});

        FakeVendor().Reset();
        EXPECT_TRUE(doorlock.EraseCard());
        // The second erase shows that the reopen happens once: after code 4 the calls are close,
        // open, erase, erase.
        EXPECT_TRUE(doorlock.EraseCard());
        const std::vector<std::string> reopened = {"CLOSE_COM()", "OPEN_COM(1)", "WriteCardXX(12345678)",
                                                   "WriteCardXX(12345678)"};
        const std::vector<std::string> notReopened = {"WriteCardXX(12345678)", "WriteCardXX(12345678)"};
        EXPECT_EQ(FakeVendor().Calls(), row.reopens ? reopened : notReopened);
        const std::vector<std::string> entries = LogEntries();
        // Counts the one line instead of comparing the whole log, which also holds the failed read
        // and the two erases.
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "串口打开成功:COM1"), row.reopens ? 1 : 0);
    }
}

// Needs no fixture, as GetErrorText is called without an object. The codes are 16 bits wide, so
// the table ends with both limits of that range; 25 and 26 check the first values past the last
// code with its own text.
TEST(ScRF75DoorlockErrorText, EveryCodeOfTheTable) {
    const std::vector<std::pair<int16_t, std::string>> table = {
        {0, "制卡完成!"},
        {1, "校验卡错误!"},
        {2, "发卡机上没有卡!"},
        {3, "卡未上电!"},
        {4, "串口错误!"},
        {5, "退卡错误!"},
        {6, "卡区域错误!"},
        {7, "页号错误!"},
        {8, "地址错误!"},
        {9, "数据长度错误!"},
        {10, "数据错误!"},
        {11, "密码错误!"},
        {12, "擦除错误!"},
        {13, "擦除密码计数器未零!"},
        {14, "卡损坏错误!"},
        {15, "命令格式错误!"},
        {16, "卡型错误!"},
        {17, "内存不足!"},
        {18, "操作错误!"},
        {19, "卡工作模式错误！"},
        {20, "串口无响应!"},
        {21, "其他未定义错误!"},
        {22, "此卡不是授权卡!!"},
        {23, "此卡是授权卡,不能制作其他卡!!"},
        {24, "不是本系统的卡，不能使用!!"},
        {25, "其他未定义错误!"},
        {26, "其他未定义错误!"},
        {300, "其他未定义错误!"},
        {32767, "其他未定义错误!"},
        {-1, "其他未定义错误!"},
        {-2, "其他未定义错误!"},
        {-32768, "其他未定义错误!"},
    };
    for (const auto& [code, text] : table) {
        EXPECT_EQ(TScRF75Doorlock::GetErrorText(code), text) << "code " << code;
    }
}

struct TIdentifierRow {
    const char* name;
    std::string bytes;             // what ReadCardID writes into the buffer
    // Tested for presence, not for value, so the row with card number 0 still counts as a success.
    std::optional<int64_t> cardNo; // nothing when the text is not a card number
    std::string quoted;            // the text the conversion error quotes
};

TEST_F(ScRF75DoorlockTest, CardIdentifierIsParsedAsHexadecimal) {
    // Built by count, because adding the literal "\0" to a string would append nothing.
    const std::string nul(1, '\0');
    // Up to 16 digits after the leading zeros fill the 64 bits and are taken as two's complement:
    // 7FFFFFFFFFFFFFFF is the largest number, 8000000000000000 the smallest and sixteen f give -1.
    // A 17th significant digit is an error, while twenty zeros before 1F still give 31. Blanks,
    // signs and prefixes are refused, not skipped. Rows without a NUL fill 100 bytes, and the text
    // then ends with them.
    const std::vector<TIdentifierRow> rows = {
        {"upper case", "1F" + nul, 31, ""},
        {"lower case", "1f" + nul, 31, ""},
        {"32 bits", "FFFFFFFF" + nul, 4294967295LL, ""},
        {"largest", "7FFFFFFFFFFFFFFF" + nul, std::numeric_limits<int64_t>::max(), ""},
        {"smallest", "8000000000000000" + nul, std::numeric_limits<int64_t>::min(), ""},
        {"all bits", "ffffffffffffffff" + nul, -1, ""},
        {"mixed letters", "aBcDeF0123456789" + nul, static_cast<int64_t>(0xABCDEF0123456789u), ""},
        {"leading zeros", "00001F" + nul, 31, ""},
        {"twenty leading zeros", std::string(20, '0') + "1F" + nul, 31, ""},
        {"zero", "0" + nul, 0, ""},
        {"16 digits after zeros",
         "000"
         "8000000000000001" +
             nul,
         std::numeric_limits<int64_t>::min() + 1, ""},
        {"text ends at the first NUL", "1F" + nul + "FF", 31, ""},
        {"100 bytes without NUL", std::string(98, '0') + "1F", 31, ""},
        {"17 significant digits", "10000000000000000" + nul, std::nullopt, "10000000000000000"},
        {"empty", nul, std::nullopt, ""},
        {"leading blank", " 1F" + nul, std::nullopt, " 1F"},
        {"trailing blank", "1F " + nul, std::nullopt, "1F "},
        {"minus sign", "-1" + nul, std::nullopt, "-1"},
        {"plus sign", "+1" + nul, std::nullopt, "+1"},
        {"not a digit", "G1" + nul, std::nullopt, "G1"},
        {"0x prefix", "0x1F" + nul, std::nullopt, "0x1F"},
        {"dollar prefix", "$1F" + nul, std::nullopt, "$1F"},
        {"GBK text", "\xB6\xAB" + nul, std::nullopt, "东"},
        {"100 bytes of junk without NUL", std::string(100, 'G'), std::nullopt, std::string(100, 'G')},
    };
    for (const TIdentifierRow& row : rows) {
        for (const TOperation operation : {TOperation::ReadCard, TOperation::IssueCard}) {
            const bool reading = operation == TOperation::ReadCard;
            SCOPED_TRACE(std::string(row.name) + (reading ? " by ReadCard" : " by IssueCard"));
            FakeVendor().Reset();
            FakeVendor().SetCardId(row.bytes);
            ForgetLog();
            doorlock_.Beeps = 0;
            int64_t cardNo = 777;
            // Captures by reference, so both branches below run the same call on this cardNo.
            const auto run = [&]() { return reading ? doorlock_.ReadCard(cardNo) : IssueCard(cardNo); };

            if (row.cardNo) {
                EXPECT_TRUE(run());
                EXPECT_EQ(cardNo, *row.cardNo);
                const std::string prefix = reading ? "读卡成功,卡号为:" : "发卡成功,卡号为:";
                EXPECT_EQ(LogEntries(), std::vector<std::string>{prefix + std::to_string(*row.cardNo)});
            } else {
                // A bad identifier is reported by an exception, not by a false result. Reaching
                // the line after run() means nothing was thrown, which is recorded as a failure.
                try {
                    run();
                    ADD_FAILURE() << "no conversion error";
                } catch (const EConvertError& error) {
                    // The text is quoted after conversion from GBK: the bytes B6 AB appear as the
                    // character itself.
                    EXPECT_EQ(std::string(error.what()), "卡片标识'" + row.quoted + "'不是有效的卡号");
                }
                EXPECT_EQ(cardNo, 777);
                EXPECT_TRUE(LogEntries().empty());
            }
            // One beep even when the conversion fails: the library's read succeeded, and the beep
            // comes before the text is parsed. The order is read, beep, parse, store and log.
            EXPECT_EQ(doorlock_.Beeps, 1);
        }
    }
}

} // namespace

namespace {

// The routine set below captures nothing, so it leaves what it saw in these variables.
TVendorLibraries* optionDialogLibraries = nullptr;
int optionDialogs = 0;

} // namespace

TEST_F(ScRF75DoorlockTest, OptionDialogGoesThroughTheRoutineTheFormsSet) {
    // The core alone has no dialog to show.
    doorlock_.ShowOptionDialog();
    SetOptionDialogRoutine([](TVendorLibraries& libraries) {
        optionDialogLibraries = &libraries;
        ++optionDialogs;
    });
    doorlock_.ShowOptionDialog();
    // The routine is not part of the fixture and would stay set for later tests. Clearing it also
    // lets the next call show that nothing runs without one, so the count stays at 1.
    SetOptionDialogRoutine(nullptr);
    doorlock_.ShowOptionDialog();

    EXPECT_EQ(optionDialogs, 1);
    // The routine is handed the same libraries object the door lock was built with, not a copy.
    EXPECT_EQ(optionDialogLibraries, &libraries_);
    EXPECT_TRUE(FakeVendor().Calls().empty());
}
