/*
 * Runs ParseRequest over tables of request texts and checks the request type, the issue-card
 * values and the fault that come back. One test covers the type and the fault of good and bad
 * texts, the other the values taken from a good issue card. Both build their issue-card texts by
 * wrapping elements in a common root, and the fixture holds the formats that the date and time
 * elements are read by.
 */
#include "common/DateTimeUnit.h"
#include "MainWindowFormats.h"
#include "requests/RequestParserUnit.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <tuple>

namespace {

// The body's times are read by the formats the main window sets.
class RequestParserTest : public ::testing::Test {
protected:
    // Not named by the tests: it is here to be constructed before each test body and destroyed
    // after it.
    TMainWindowFormats formats_;
};

// The body goes in unescaped, so a row can pass comments, CDATA or too few elements. The root's
// name plays no part in the expected results: other rows use Request or R.
std::string IssueCard(const std::string& body) {
    return "<DoorRequest type=\"IssueCard\">" + body + "</DoorRequest>";
}

// Eleven elements at positions 0 to 10. Position 0, the 9, has no counterpart in the values; 6 and
// 7 form the check-in, 8 and 9 the check-out, and 10 is the copy mark.
const std::string Body = "<a>9</a><b>R1</b><c>00</c><d>01</d><e>02</e><f> 张 三 </f><g>2008-05-20</g>"
                         "<h>14:00:00</h><i>2008-05-22</i><j>12:00:00</j><k>1</k>";

// Gathers the values into a tuple so that two of them compare with one ==. A field left out here
// would differ without failing a test.
auto Fields(const TIssueCardValues& v) {
    return std::tuple(v.RegisterId, v.BuildingCode, v.FloorCode, v.RoomCode, v.GuestName, v.CheckIn,
                      v.CheckOut, v.IsCopy);
}

TEST_F(RequestParserTest, TheTextBecomesItsTypeAndValuesOrWhyItCannotBeServed) {
    using TKind = TRequestFault::TKind;
    struct TRow {
        const char* name;
        std::string text;
        TRequestType type;
        // Empty when the request is expected to be served, in which case the reason is not
        // compared.
        std::optional<TKind> fault;
        std::string reason; // the fault's, when there is one
    };
    // Byte positions in the reasons count from 1 and may lie one past the end: "type=ReadCard" has
    // 13 bytes and is reported at byte 14. The unclosed element is reported at byte 25, the R of
    // the end tag that starts at byte 23. Cutting Body before <k> leaves ten elements, one short.
    // In the last row the check-out is blank too, yet the reason names the check-in, so that one
    // is judged first.
    const TRow rows[] = {
        {"read card", "<Request type=\"ReadCard\"/>", TRequestType::ReadCard, {}, ""},
        {"erase card with children", "<R type=\"EraseCard\"><a>1</a></R>", TRequestType::EraseCard, {}, ""},
        {"issue card", IssueCard(Body), TRequestType::IssueCard, {}, ""},
        {"type trimmed, name in capitals", "<R TYPE=\" \tReadCard\r\n\"/>", TRequestType::ReadCard, {}, ""},
        {"type in lower case", "<R type=\"readcard\"/>", TRequestType::Other, {}, ""},
        {"no type", "<R kind=\"ReadCard\"/>", TRequestType::Other, {}, ""},
        {"blank type", "<R type=\"  \"/>", TRequestType::Other, {}, ""},
        {"unknown type with too few elements", "<R type=\"WriteCard\"><a/></R>", TRequestType::Other, {}, ""},
        {"empty text", "", TRequestType::Other, TKind::Unreadable, "请求为空"},
        {"not XML", "type=ReadCard", TRequestType::Other, TKind::Unreadable,
         "请求不是可读的XML(第14字节处): 没有根元素"},
        {"unclosed element", "<R type=\"ReadCard\"><a></R>", TRequestType::Other, TKind::Unreadable,
         "请求不是可读的XML(第25字节处): 结束标记与开始标记不符"},
        {"no root element", "<?xml version=\"1.0\"?><!-- nothing -->", TRequestType::Other, TKind::Unreadable,
         "请求不是可读的XML(第38字节处): 没有根元素"},
        {"four elements", IssueCard("<a/><b/><c/><d/>"), TRequestType::IssueCard, TKind::Unreadable,
         "请求中没有位置4的元素"},
        {"ten elements, comments and text take no position",
         IssueCard(Body.substr(0, Body.find("<k>")) + "<!--k-->text"), TRequestType::IssueCard,
         TKind::Unreadable, "请求中只有10个元素，需要11个"},
        {"check-out at 25:00:00", IssueCard(Body.substr(0, Body.find("<j>")) + "<j>25:00:00</j><k>1</k>"),
         TRequestType::IssueCard, TKind::BadTime, "'2008-05-22 25:00:00'不是有效的日期时间"},
        {"check-in date in another format",
         IssueCard("<a/><b/><c/><d/><e/><f/><g>2008/05/20</g><h>14:00:00</h><i/><j/><k/>"),
         TRequestType::IssueCard, TKind::BadTime, "'2008/05/20 14:00:00'不是有效的日期时间"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const TRequest request = ParseRequest(row.text);
        EXPECT_EQ(request.Type, row.type);
        // Must stop the test on a mismatch, because the lines below dereference the fault.
        ASSERT_EQ(request.Fault.has_value(), row.fault.has_value());
        if (row.fault) {
            EXPECT_EQ(request.Fault->Kind, *row.fault);
            EXPECT_EQ(request.Fault->Reason, row.reason);
        }
    }
}

// The values of positions 1 to 10 as sent: names of elements unread, blanks kept, text and CDATA joined,
// the times not yet moved by any delay.
TEST_F(RequestParserTest, AnIssueCardsValuesAreTheBodysByPosition) {
    struct TRow {
        const char* name;
        std::string text;
        TIssueCardValues values;
    };
    TIssueCardValues sent;
    sent.RegisterId = "R1";
    sent.BuildingCode = "00";
    sent.FloorCode = "01";
    sent.RoomCode = "02";
    sent.GuestName = " 张 三 ";
    sent.CheckIn = EncodeDateTime(2008, 5, 20, 14, 0, 0);
    sent.CheckOut = EncodeDateTime(2008, 5, 22, 12, 0, 0);
    sent.IsCopy = true;
    // Differs from the sent values in two fields: "A", the CDATA " B<" and the reference &amp;
    // join to "A B<&", and the copy mark "yes" counts as false where "1" counts as true.
    TIssueCardValues joined = sent;
    joined.GuestName = "A B<&";
    joined.IsCopy = false;
    const TRow rows[] = {
        {"as sent", IssueCard(Body), sent},
        {"elements after the tenth ignored", IssueCard(Body + "<l>0</l><m><n/></m>"), sent},
        {"text, CDATA and references joined, comments skipped",
         IssueCard("<a/><b>R1</b><c>00</c><d>0<!--x-->1</d><e>02</e><f>A<![CDATA[ B<]]>&amp;</f>"
                   "<g>2008-05-20</g><h>14:00:00</h><i>2008-05-22</i><j>12:00:00</j><k>yes</k>"),
         joined},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const TRequest request = ParseRequest(row.text);
        // The reason is streamed only when the check fails, that is when there is a fault to take
        // it from.
        ASSERT_FALSE(request.Fault.has_value()) << request.Fault->Reason;
        EXPECT_EQ(Fields(request.IssueCard), Fields(row.values));
    }
}

} // namespace
