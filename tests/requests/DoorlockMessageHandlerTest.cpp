#include "common/TextUnit.h"
#include "DoorlockContextTest.h"
#include "DoorlockFakes.h"
#include "encoder/BaseDoorlockUnit.h"
#include "LogReader.h"
#include "records/LogFileUnit.h"
#include "requests/ConnectionUnit.h"
#include "requests/DoorlockMessageHandlerUnit.h"
#include "TempFolder.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace {

// Stands in for the client's socket. Writes are appended to one string, so a test that needs to
// see a second answer alone must use a new connection.
class TCapturingConnection : public TConnection {
public:
    void WriteBytes(std::string_view bytes) override {
        // The throw comes before any recording, so a failed write leaves Sent empty and Writes at
        // 0.
        if (Fails) {
            throw std::runtime_error("Connection reset by peer");
        }
        Sent += bytes;
        ++Writes;
    }

    bool Fails = false;
    std::string Sent;
    int Writes = 0;
};

// Reading and erasing are set independently: the Reads values leave erasing successful, and the
// Erases values leave reading successful. With ReadsCard a request of unknown type therefore
// cannot stay unanswered because of the driver.
enum class TDriver { ReadsCard, ReadsNothing, ReadsNegative, Erases, ErasesNothing };

struct TRow {
    const char* name;
    std::string body; // the bytes before the zero byte, as the client sent them
    TDriver driver;
    bool connectionFails;
    bool fails; // the request ends without an answer by an error
    // Compared whole, byte for byte. Empty means that nothing reached the client, whether by an
    // error, an unmatched type or a failed connection.
    std::string sent;
    // The receipt entry is left out here because the test builds it from the body.
    std::vector<std::string> entriesAfterReceipt;
};

class DoorlockMessageHandlerTest : public TDoorlockContextTest {
protected:
    // Serves the body as the listener does: strict UTF-8 decoding, then the handler.
    TRequestOutcome Serve(const std::string& body, TConnection& connection) {
        return TDoorlockMessageHandler(Context()).ProcessMessage(connection, DecodeStrictUtf8(body));
    }
};

TEST_F(DoorlockMessageHandlerTest, ServesEachRequestWithItsAnswerAndLogEntries) {
    const std::string read = "<Request type=\"ReadCard\"/>";
    const std::string erase = "<Request type=\"EraseCard\"></Request>";
    const std::vector<std::string> noAnswer = {"执行操作->", "完成一次操作"};
    const std::vector<TRow> rows = {
        {"read",
         read,
         TDriver::ReadsCard,
         false,
         false,
         Answer("200", "读卡成功", "305419896"),
         {"执行操作->", "读卡成功，卡号为：305419896", "完成一次操作"}},
        {"not read",
         read,
         TDriver::ReadsNothing,
         false,
         false,
         Answer("500", "读卡失败", "0"),
         {"执行操作->", "读卡失败", "完成一次操作"}},
        {"negative card",
         read,
         TDriver::ReadsNegative,
         false,
         false,
         Answer("200", "读卡成功", "-81985529216486896"),
         {"执行操作->", "读卡成功，卡号为：-81985529216486896", "完成一次操作"}},
        {"erased",
         erase,
         TDriver::Erases,
         false,
         false,
         Answer("200", "注销卡成功 ", "0"),
         {"执行操作->", "注销卡成功", "完成一次操作"}},
        {"not erased",
         erase,
         TDriver::ErasesNothing,
         false,
         false,
         Answer("500", "注销卡失败 ", "0"),
         {"执行操作->", "注销卡失败", "完成一次操作"}},
        {"blanks around the type",
         "<R type=\" \tReadCard \r\n\"/>",
         TDriver::ReadsCard,
         false,
         false,
         Answer("200", "读卡成功", "305419896"),
         {"执行操作->", "读卡成功，卡号为：305419896", "完成一次操作"}},
        {"attribute name in capitals",
         "<R TYPE=\"ReadCard\"/>",
         TDriver::ReadsCard,
         false,
         false,
         Answer("200", "读卡成功", "305419896"),
         {"执行操作->", "读卡成功，卡号为：305419896", "完成一次操作"}},
        {"character reference in the type",
         "<R type=\"Read&#67;ard\"/>",
         TDriver::ReadsCard,
         false,
         false,
         Answer("200", "读卡成功", "305419896"),
         {"执行操作->", "读卡成功，卡号为：305419896", "完成一次操作"}},
        {"root with children",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><R type=\"ReadCard\"><a>1</a><b/></R>",
         TDriver::ReadsCard,
         false,
         false,
         Answer("200", "读卡成功", "305419896"),
         {"执行操作->", "读卡成功，卡号为：305419896", "完成一次操作"}},
        {"lower-case type", "<R type=\"readcard\"/>", TDriver::ReadsCard, false, false, "", noAnswer},
        {"no type", "<R kind=\"ReadCard\"/>", TDriver::ReadsCard, false, false, "", noAnswer},
        {"unknown type", "<R type=\"WriteCard\"/>", TDriver::ReadsCard, false, false, "", noAnswer},
        {"empty type", "<R type=\"  \"/>", TDriver::ReadsCard, false, false, "", noAnswer},
        {"empty text", "", TDriver::ReadsCard, false, true, "", {}},
        {"four-byte sequence",
         "<R type=\"ReadCard\">\xF0\x9F\x98\x80</R>",
         TDriver::ReadsCard,
         false,
         false,
         Answer("200", "读卡成功", "305419896"),
         {"执行操作->", "读卡成功，卡号为：305419896", "完成一次操作"}},
        {"cut-off sequence", "<R type=\"ReadCard\"/>\xE8\xAF", TDriver::ReadsCard, false, true, "", {}},
        {"overlong form", "<R type=\"ReadCard\"/>\xC0\xBE", TDriver::ReadsCard, false, true, "", {}},
        {"no root element",
         "<?xml version=\"1.0\"?><!-- nothing -->",
         TDriver::ReadsCard,
         false,
         true,
         "",
         {}},
        {"not XML", "type=ReadCard", TDriver::ReadsCard, false, true, "", {}},
        {"unclosed element", "<R type=\"ReadCard\"><a></R>", TDriver::ReadsCard, false, true, "", {}},
        {"failing connection",
         read,
         TDriver::ReadsCard,
         true,
         false,
         "",
         {"执行操作->", "读卡成功，卡号为：305419896", "完成一次操作"}},
    };

    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EmptyLogFile(log_->FileName);
        doorlock_.ReadResult = row.driver != TDriver::ReadsNothing;
        doorlock_.CardRead = row.driver == TDriver::ReadsNegative ? -81985529216486896 : 305419896;
        doorlock_.EraseResult = row.driver != TDriver::ErasesNothing;
        TCapturingConnection connection;
        connection.Fails = row.connectionFails;

        // A request that gets no answer has no use for the encoder: it ends while another run holds it.
        if (row.sent.empty() && !row.connectionFails) {
            std::unique_lock otherRun(encoderLock_);
            auto serving = std::async(std::launch::async, [&] { return Serve(row.body, connection).Ok(); });
            EXPECT_EQ(serving.wait_for(std::chrono::seconds(20)), std::future_status::ready)
                << "still waiting for the encoder";
            otherRun.unlock();
            EXPECT_EQ(serving.get(), !row.fails);
        } else {
            EXPECT_EQ(Serve(row.body, connection).Ok(), !row.fails);
        }
        EXPECT_EQ(connection.Sent, row.sent);
        EXPECT_LE(connection.Writes, 1);

        // The request as GBK can hold it, its own control characters escaped, so it cannot start a line of
        // its own; a character outside GBK reads back as "?".
        std::vector<std::string> expected = {"收到消息: \r\n" +
                                             GbkToUtf8(Utf8ToGbk(EscapeForLog(DecodeStrictUtf8(row.body))))};
        expected.insert(expected.end(), row.entriesAfterReceipt.begin(), row.entriesAfterReceipt.end());
        EXPECT_EQ(ReadLogEntries(log_->FileName), expected);
    }
}

TEST_F(DoorlockMessageHandlerTest, WithoutADriverCardOperationsFail) {
    Driver = nullptr;
    TCapturingConnection connection;
    ASSERT_TRUE(Serve("<R type=\"ReadCard\"/>", connection));
    EXPECT_EQ(connection.Sent, Answer("500", "读卡失败", "0"));
    TCapturingConnection second;
    ASSERT_TRUE(Serve("<R type=\"EraseCard\"/>", second));
    EXPECT_EQ(second.Sent, Answer("500", "注销卡失败 ", "0"));
}

TEST_F(DoorlockMessageHandlerTest, ADriverErrorEndsTheRequestWithoutAnAnswerAndReleasesTheEncoder) {
    class TThrowingDoorlock : public TBaseDoorlock {
        bool ReadCard(int64_t&) override { throw EConvertError("'G1' is not a valid card number"); }
    } throwing;
    Driver = &throwing;
    TCapturingConnection connection;
    const TRequestOutcome served = Serve("<R type=\"ReadCard\"/>", connection);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.Cause(), TRequestEnd::EncoderAnswerUnreadable);
    EXPECT_EQ(served.Why(), "'G1' is not a valid card number");
    EXPECT_EQ(connection.Sent, "");
    EXPECT_EQ(ReadLogEntries(log_->FileName),
              (std::vector<std::string>{"收到消息: \r\n<R type=\"ReadCard\"/>", "执行操作->"}));
    EXPECT_TRUE(encoderLock_.try_lock());
    encoderLock_.unlock();
}

TEST_F(DoorlockMessageHandlerTest, AnswerTextIsTheFivePiecesWithNothingBetween) {
    // The request ID is never set, and its element must still appear as an empty pair of tags.
    TResponse response;
    response.ResultCode = "200";
    response.ResultMessage = "注销卡成功 ";
    response.CardNo = 0;
    EXPECT_EQ(TDoorlockMessageHandler::ResponseToXml(response),
              "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>注销卡成功 "
              "</ResultMessage><CardNo>0</CardNo></DoorResponse>");
    // The smallest 64-bit value has no positive counterpart in the type, so formatting by negating
    // first would overflow.
    response.CardNo = INT64_MIN;
    EXPECT_NE(TDoorlockMessageHandler::ResponseToXml(response).find("<CardNo>-9223372036854775808</CardNo>"),
              std::string::npos);
}

TEST(BaseDoorlockTest, TheBaseClassFailsEveryOperationAndLeavesTheCardNumber) {
    TBaseDoorlock base;
    int64_t cardNo = 0;
    EXPECT_FALSE(base.OpenPort());
    EXPECT_FALSE(base.ClosePort());
    EXPECT_FALSE(base.ReadCard(cardNo));
    EXPECT_FALSE(base.IssueCard({"", "00", "01", "01", "Test", 1.0, 2.0, false}, cardNo));
    EXPECT_FALSE(base.EraseCard());
    base.Beep();
    base.ShowOptionDialog();
    EXPECT_EQ(cardNo, 0);
}

} // namespace
