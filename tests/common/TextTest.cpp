#include "common/TextUnit.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTest, GbkRoundTripsChineseAndReplacesWhatItCannotHold) {
    const std::string chinese = "读卡成功，卡号为：";
    const std::string gbk = Utf8ToGbk(chinese);
    EXPECT_EQ(gbk.substr(0, 4), "\xB6\xC1\xBF\xA8"); // 读卡
    EXPECT_EQ(gbk.size(), 18u);
    EXPECT_EQ(GbkToUtf8(gbk), chinese);
    EXPECT_EQ(Utf8ToGbk("a\xF0\x9F\x98\x80z"), "a?z");                 // an emoji has no GBK form
    EXPECT_EQ(Utf8ToGbk("\xF0\xA0\xAE\xB7\xE9\x87\x8E"), "?\xD2\xB0"); // U+20BB7 then 野
    EXPECT_EQ(Utf8ToGbk("a\xC3(z"), "a?(z");                           // a broken sequence costs only itself
    EXPECT_EQ(GbkToUtf8("ok\xFF"), "ok?");
    EXPECT_EQ(Utf8ToGbk(""), "");
}

TEST(TextTest, StrictUtf8KeepsValidTextAndEmptiesAnythingMalformed) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"<a type=\"ReadCard\"/>", true},
        {"\xE8\xAF\xBB\xE5\x8D\xA1", true},     // 读卡
        {"\xC2\xA9 \xEF\xBF\xBF", true},        // U+00A9 and U+FFFF
        {"\xF0\x9F\x98\x80", true},             // four bytes: an emoji
        {"\xF0\xA0\xAE\xB7\xE9\x87\x8E", true}, // U+20BB7 in a name, then 野
        {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF, the last code point
        {"\xF4\x90\x80\x80", false},            // beyond U+10FFFF
        {"\xF0\x8F\xBF\xBF", false},            // overlong four-byte form
        {"\xF0\x9F\x98", false},                // four-byte form cut off
        {"ab\xE8\xAF", false},                  // cut off at the end
        {"\xC0\xAF", false},                    // overlong "/"
        {"\xE0\x80\xAF", false},                // overlong three-byte form
        {"\x80", false},                        // stray continuation byte
        {"\xED\xA0\x80", false},                // a surrogate half
        {"\xE8\x41\xBB", false},                // continuation byte missing
        {"\xF8\x88\x80\x80\x80", false},        // five-byte form
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeStrictUtf8(c.bytes), c.valid ? c.bytes : std::string())
            << ::testing::PrintToString(c.bytes);
    }
}

TEST(TextTest, TrimControlsRemovesCodesUpToBlankAtBothEndsOnly) {
    EXPECT_EQ(TrimControls(" \t\r\n ReadCard \x01"), "ReadCard");
    EXPECT_EQ(TrimControls("a b"), "a b");
    EXPECT_EQ(TrimControls("   "), "");
    EXPECT_EQ(TrimControls("\xE3\x80\x80x"), "\xE3\x80\x80x"); // an ideographic space is not trimmed
}

} // namespace

TEST(EscapeForLogTest, ControlCharactersBecomeVisibleAndNothingElseChanges) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"0808", "0808"},
        {"a\r\nb", "a\\r\\nb"},
        {"\r", "\\r"},
        {"\n2026-12-16 09:00:00 房间(0808)发卡成功", "\\n2026-12-16 09:00:00 房间(0808)发卡成功"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7f", "\\x7f"},
        {"\t", "\\t"},
        {"张三\\n", "张三\\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeForLog(c.in), c.out) << c.in;
    }
}
