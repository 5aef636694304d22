/*
 * Tests the conversions between date-time numbers, calendar fields and text, including the message
 * for text that cannot be read. A date-time is a count of days from 30 December 1899 with the time
 * of day as its fraction, so several tests compare with plain numbers. The format settings belong
 * to the whole process, so the fixture sets known ones before each test and restores the earlier
 * ones afterwards.
 */
#include "common/DateTimeUnit.h"
#include "common/LocalTime.h"

#include <gtest/gtest.h>

namespace {

// The formats the main window sets for the whole process.
class DateTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the new settings are put in place, or TearDown would restore the wrong
        // ones.
        saved_ = GetFormatSettings();
        SetFormatSettings({"yyyy-MM-dd", "yyyy-MM-dd", '-', "hh:mm:ss", "hh:mm:ss", ':', false});
    }
    void TearDown() override { SetFormatSettings(saved_); }

private:
    TFormatSettings saved_;
};

TEST_F(DateTimeTest, EncodeAndDecodeRoundTripTheEpochAndOrdinaryDays) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 1, 1), 2.0);
    // 45356 days after the epoch, plus 0.5 for noon.
    EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 3, 5, 12), 45356.5);
    // The last millisecond of a leap day: a small error in the fraction would show as 998 or as
    // the next day.
    const TDateTimeFields f = DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999));
    EXPECT_EQ(f.Year, 2024);
    EXPECT_EQ(f.Month, 2);
    EXPECT_EQ(f.Day, 29);
    EXPECT_EQ(f.Hour, 23);
    EXPECT_EQ(f.Minute, 59);
    EXPECT_EQ(f.Second, 59);
    EXPECT_EQ(f.Millisecond, 999);
}

TEST_F(DateTimeTest, EncodeRejectsFieldsOutOfRange) {
    // 2023 has no 29 February. Hour 24 below must be refused too, not carried into the next day.
    EXPECT_THROW(EncodeDateTime(2023, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDateTime(2024, 13, 1), EConvertError);
    EXPECT_THROW(EncodeDateTime(2024, 1, 1, 24), EConvertError);
}

TEST_F(DateTimeTest, MovingByMinutesRoundsToTheMillisecondBeforeFormatting) {
    const TDateTime two = EncodeDateTime(2024, 5, 20, 14, 0, 0);
    // Going through minutes and back may land just below 13:30, and cutting instead of rounding
    // would then print 13:29:59.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", (two * 1440 - 30) / 1440), "2024-05-20 13:30:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(EncodeDateTime(2024, 3, 1, 0, 10), -30)),
              "2024-02-29 23:40:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(EncodeDateTime(2024, 12, 31, 23, 50), 15)),
              "2025-01-01 00:05:00");
}

TEST_F(DateTimeTest, FormatTokensInEitherCase) {
    const TDateTime t = EncodeDateTime(2024, 3, 5, 14, 7, 59, 42);
    struct Case {
        const char* format;
        const char* expected;
    };
    // "mm" is the month after a year but the minute after "hh", as "yyyy-mm-dd" and "hh:mm:ss"
    // show; "nn" is the minute throughout. Text in either kind of quotes is copied.
    const Case cases[] = {
        {"yyyy-mm-dd hh:nn:ss", "2024-03-05 14:07:59"},
        {"yyyymmdd", "20240305"},
        {"YYMMDDHHNN", "2403051407"},
        {"YYYY-MM-DD HH:NN:SS", "2024-03-05 14:07:59"},
        {"yyyy-MM-dd", "2024-03-05"},
        {"hh:mm:ss", "14:07:59"},
        {"d/m/yy h:n:s.zzz", "5-3-24 14:7:59.042"},
        {"'at' hh\"h\"", "at 14h"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatDateTime(c.format, t), c.expected) << c.format;
    }
    // One millisecond before midnight must stay 2359 and not round up.
    EXPECT_EQ(FormatDateTime("HHNN", EncodeDateTime(2024, 3, 5, 23, 59, 59, 999)), "2359");
    EXPECT_EQ(FormatDateTime("HHNN", EncodeDateTime(2024, 3, 5)), "0000");
}

TEST_F(DateTimeTest, StrToDateTimeReadsTheProcessFormats) {
    EXPECT_DOUBLE_EQ(StrToDateTime("2024-05-20 13:30:00"), EncodeDateTime(2024, 5, 20, 13, 30));
    EXPECT_DOUBLE_EQ(StrToDateTime("2024-5-2 9:05"), EncodeDateTime(2024, 5, 2, 9, 5));
    EXPECT_DOUBLE_EQ(StrToDateTime("  2024-05-20  "), EncodeDateTime(2024, 5, 20));
    // A time without a date falls on day 0, so noon is 0.5.
    EXPECT_DOUBLE_EQ(StrToDateTime("12:00:00"), 0.5);
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2024, 5, 20, 8, 1, 2)), "2024-05-20 08:01:02");
}

TEST_F(DateTimeTest, StrToDateTimeRejectsWithTheTextQuoted) {
    const char* bad[] = {
        "2024-05-20 25:00:00",   "2024-13-01",       "2024-02-30 10:00", "", "tomorrow", "2024/05/20 10:00",
        "2024-05-20 10:00:00 x", "2024-05-20 10:60", "20240520"};
    for (const char* text : bad) {
        try {
            StrToDateTime(text);
            // Reached only when nothing was thrown; the message names the text that got through.
            ADD_FAILURE() << "accepted " << text;
        } catch (const EConvertError& error) {
            EXPECT_EQ(std::string(error.what()), "'" + std::string(text) + "'不是有效的日期时间");
        }
    }
}

TEST_F(DateTimeTest, OtherSettingsChangeHowTextIsRead) {
    // The "/" in the pattern stands for the date separator, so dates are written with "." here.
    SetFormatSettings({"dd/MM/yyyy", "dd/MM/yyyy", '.', "hh:mm:ss", "hh:mm:ss", ':', false});
    EXPECT_DOUBLE_EQ(StrToDateTime("20.05.2024 10:00"), EncodeDateTime(2024, 5, 20, 10));
    EXPECT_THROW(StrToDateTime("2024-05-20 10:00"), EConvertError);
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2024, 5, 20, 10)), "20.05.2024 10:00:00");
}

TEST_F(DateTimeTest, NowIsTodayInLocalTime) {
    const std::time_t seconds = std::time(nullptr);
    std::tm local{};
    ASSERT_TRUE(ToLocalTime(seconds, local));
    const TDateTimeFields now = DecodeDateTime(Now());
    // tm_year counts from 1900 and tm_mon from 0. Only year and month are compared, as the clock
    // is read twice.
    EXPECT_EQ(now.Year, local.tm_year + 1900);
    EXPECT_EQ(now.Month, local.tm_mon + 1);
}

} // namespace
