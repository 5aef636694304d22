/*
 * Converts between calendar fields, text and a day count held as a double, whose whole part is
 * days from 1899-12-30 and whose fraction is the time of day. Encoding goes through TryEncode,
 * which checks the ranges and returns nothing on bad fields; the public EncodeDateTime turns that
 * into an exception, while the parsers pass it on until StrToDateTime throws. Formatting decodes
 * the value first and then walks the format string. The regional settings are shared by all
 * threads behind a mutex, and each operation works on its own copy of them.
 */
#include "common/DateTimeUnit.h"

#include "common/LocalTime.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>

namespace {

constexpr int64_t MSecsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero; taking off 399 first rounds a negative year down to its
    // 400-year era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 and February month 11; (153 * month + 2) / 5 gives the days before it, 31
    // for April. For 2024-03-01 doy is 0, doe is 24 * 365 + 6 = 8766, and the result is 5 * 146097
    // + 8766 - 719468 = 19783.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same eras and years that start in March.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing by 365. Day 1460 of an era is a 29
    // February: 1460 / 365 would give year 4, but (1460 - 1) / 365 gives 3, where it belongs.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

constexpr int64_t DelphiEpochOffset = 25569; // days from 1899-12-30 to 1970-01-01

bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table unchecked.
int DaysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

std::optional<TDateTime> TryEncode(const TDateTimeFields& f) {
    // The month is tested before the day, because DaysInMonth may only be called with a valid
    // month.
    if (f.Year < 1 || f.Year > 9999 || f.Month < 1 || f.Month > 12 || f.Day < 1 ||
        f.Day > DaysInMonth(f.Year, f.Month) || f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 ||
        f.Second < 0 || f.Second > 59 || f.Millisecond < 0 || f.Millisecond > 999) {
        return std::nullopt;
    }
    // 1970-01-02 12:00 becomes 1 + 25569 + 0.5 = 25570.5, and 1899-12-29 06:00 becomes -1 - 0.25 =
    // -1.25.
    const auto date = static_cast<double>(
        DaysFromCivil(f.Year, static_cast<unsigned>(f.Month), static_cast<unsigned>(f.Day)) +
        DelphiEpochOffset);
    const double time =
        static_cast<double>(((f.Hour * 60 + f.Minute) * 60 + f.Second) * 1000 + f.Millisecond) / MSecsPerDay;
    // Before 1899-12-30 the fraction still counts forward from midnight.
    return date < 0 ? date - time : date + time;
}

// The settings are read and replaced only under the mutex.
struct TFormatState {
    std::mutex mutex;
    // The regional settings of the C locale, which the program never changes from the environment.
    TFormatSettings settings{"MM/dd/yy", "MM/dd/yy", '/', "hh:mm:ss", "hh:mm:ss", ':', true};
};

TFormatState& FormatState() {
    static TFormatState state;
    return state;
}

// Pads with zeros but never cuts: 7 in width 2 is "07", 12 in width 1 is "12".
void AppendPadded(std::string& out, int value, size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) {
        out.append(width - digits.size(), '0');
    }
    out += digits;
}

// The cast is needed because tolower is undefined for a negative char, which bytes of UTF-8 text
// can be.
char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string FormatWith(std::string_view format, TDateTime value, const TFormatSettings& settings) {
    const TDateTimeFields f = DecodeDateTime(value);
    std::string out;
    bool lastWasHour = false;
    size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        const char lc = Lower(c);
        // Quoted text is copied as it stands, up to the end of the format if the quote is not
        // closed. It leaves lastWasHour alone, so the mm in "hh'h'mm" still means minutes.
        if (c == '"' || c == '\'') {
            const size_t close = format.find(c, i + 1);
            const size_t end = close == std::string_view::npos ? format.size() : close;
            out.append(format.substr(i + 1, end - i - 1));
            i = end == format.size() ? end : end + 1;
            continue;
        }
        size_t run = 1;
        // A token is a run of one letter in either case.
        while (i + run < format.size() && Lower(format[i + run]) == lc) {
            ++run;
        }
        bool isHour = false;
        switch (lc) {
        case 'y':
            if (run <= 2) {
                AppendPadded(out, f.Year % 100, 2);
            } else {
                AppendPadded(out, f.Year, 4);
            }
            break;
        case 'm':
            AppendPadded(out, lastWasHour ? f.Minute : f.Month, run >= 2 ? 2 : 1);
            // Only the letters just printed are consumed; a longer run leaves the rest to be read
            // as the next token.
            run = std::min<size_t>(run, 2);
            break;
        case 'd':
            AppendPadded(out, f.Day, run >= 2 ? 2 : 1);
            run = std::min<size_t>(run, 2);
            break;
        case 'h':
            AppendPadded(out, f.Hour, run >= 2 ? 2 : 1);
            run = std::min<size_t>(run, 2);
            isHour = true;
            break;
        case 'n':
            AppendPadded(out, f.Minute, run >= 2 ? 2 : 1);
            run = std::min<size_t>(run, 2);
            break;
        case 's':
            AppendPadded(out, f.Second, run >= 2 ? 2 : 1);
            run = std::min<size_t>(run, 2);
            break;
        case 'z':
            AppendPadded(out, f.Millisecond, run >= 3 ? 3 : 1);
            run = std::min<size_t>(run, 3);
            break;
        case '/':
            out.append(run, settings.DateSeparator);
            break;
        case ':':
            out.append(run, settings.TimeSeparator);
            break;
        default:
            out.append(format.substr(i, run));
            break;
        }
        // An "m" right after an hour token means minutes; separators and blanks in between do not break it.
        if (isHour) {
            lastWasHour = true;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            // Any other letter ends the hour's effect: in "hh:nn mm" the mm is the month.
            lastWasHour = false;
        }
        i += run;
    }
    return out;
}

// Reads digits at pos; at most maxDigits of them.
std::optional<int> ReadNumber(std::string_view text, size_t& pos, size_t maxDigits) {
    const size_t start = pos;
    int value = 0;
    while (pos < text.size() && pos - start < maxDigits &&
           std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    // A number with more digits than allowed fails instead of being split: "123" with a limit of 2
    // gives nothing. On failure pos may already have moved, so a caller that tries again must
    // reset it.
    if (pos == start || (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])))) {
        return std::nullopt;
    }
    return value;
}

void SkipBlanks(std::string_view text, size_t& pos) {
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
}

// The order of year, month and day in a date format, as letters "ymd", "mdy" or "dmy".
std::string DateOrder(std::string_view format) {
    std::string order;
    for (const char c : format) {
        const char lc = Lower(c);
        // Only the first appearance of each letter counts, so "MM/dd/yy" gives "mdy". A format
        // that lacks one of the three falls back to that order.
        if ((lc == 'y' || lc == 'm' || lc == 'd') && order.find(lc) == std::string::npos) {
            order += lc;
        }
    }
    return order.size() == 3 ? order : "mdy";
}

// Reads three numbers by position and only then assigns them by the order in ShortDateFormat; on
// success pos stands just after the date.
std::optional<TDateTime> TryParseDate(std::string_view text, size_t& pos, const TFormatSettings& settings) {
    int parts[3] = {0, 0, 0};
    size_t digits[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (pos >= text.size() || text[pos] != settings.DateSeparator) {
                return std::nullopt;
            }
            ++pos;
        }
        const size_t start = pos;
        // Four digits are let through for every part, as any of them may be the year; TryEncode
        // rejects a month or day that is too large.
        const auto number = ReadNumber(text, pos, 4);
        if (!number) {
            return std::nullopt;
        }
        parts[k] = *number;
        digits[k] = pos - start;
    }
    const std::string order = DateOrder(settings.ShortDateFormat);
    TDateTimeFields f;
    for (int k = 0; k < 3; ++k) {
        switch (order[static_cast<size_t>(k)]) {
        case 'y':
            f.Year = parts[k];
            // The number of digits typed decides, not the value: "0024" stays the year 24.
            if (digits[k] <= 2) {
                // Two-digit years fall within fifty years of the current year.
                const int current = DecodeDateTime(Now()).Year;
                int year = current / 100 * 100 + parts[k];
                // With 2025 as the current year, "75" stays 2075, while "80" gives 2080, past
                // 2075, and becomes 1980. With 2060, "10" gives 2010 and becomes 2110.
                if (year > current + 50) {
                    year -= 100;
                } else if (year <= current - 50) {
                    year += 100;
                }
                f.Year = year;
            }
            break;
        case 'm':
            f.Month = parts[k];
            break;
        default:
            f.Day = parts[k];
            break;
        }
    }
    return TryEncode(f);
}

// Hour and minute are required, seconds and milliseconds optional; a separator with no digits
// after it fails the whole time.
std::optional<TDateTime> TryParseTime(std::string_view text, size_t& pos, const TFormatSettings& settings) {
    TDateTimeFields f;
    auto hour = ReadNumber(text, pos, 2);
    if (!hour || pos >= text.size() || text[pos] != settings.TimeSeparator) {
        return std::nullopt;
    }
    ++pos;
    auto minute = ReadNumber(text, pos, 2);
    if (!minute) {
        return std::nullopt;
    }
    f.Hour = *hour;
    f.Minute = *minute;
    if (pos < text.size() && text[pos] == settings.TimeSeparator) {
        ++pos;
        auto second = ReadNumber(text, pos, 2);
        if (!second) {
            return std::nullopt;
        }
        f.Second = *second;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            // The digits count milliseconds, as a single z prints them: ".5" is 5 ms.
            auto ms = ReadNumber(text, pos, 3);
            if (!ms) {
                return std::nullopt;
            }
            f.Millisecond = *ms;
        }
    }
    // The default fields name 1899-12-30, day 0, so this is the time fraction alone.
    return TryEncode(f);
}

// A local time as the C library splits it, a leap second read as the second before.
TDateTime FromLocalFields(const std::tm& local, int millisecond) {
    // EncodeDateTime throws on a second above 59, hence the limit.
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          std::min(local.tm_sec, 59), millisecond);
}

} // namespace

TDateTime Now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // The remainder is negative for a clock set before 1970; it is raised to 0 below to stay in
    // range.
    const auto ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    const std::time_t second = system_clock::to_time_t(now);
    // The local time of a second is worked out once per thread: the conversion takes the C library's time
    // zone lock, which every thread that logs would otherwise meet several times a request.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::tm cached{};
    // The start value of -1 makes a thread's first call convert.
    if (second != cachedSecond) {
        ToLocalTime(second, cached);
        cachedSecond = second;
    }
    return FromLocalFields(cached, ms < 0 ? 0 : ms);
}

// Converts on every call, as the second is the caller's, and leaves the cache of Now untouched.
TDateTime LocalDateTime(std::time_t second, int millisecond) {
    std::tm local{};
    ToLocalTime(second, local);
    return FromLocalFields(local, millisecond);
}

TDateTime EncodeDateTime(const TDateTimeFields& fields) {
    const auto value = TryEncode(fields);
    if (!value) {
        throw EConvertError("日期时间的年月日时分秒超出范围");
    }
    return *value;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    return EncodeDateTime(TDateTimeFields{year, month, day, hour, minute, second, millisecond});
}

TDateTimeFields DecodeDateTime(TDateTime value) {
    TDateTimeFields f;
    // The limit also keeps the product below within int64_t and stops NaN and infinity before
    // llround.
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6) {
        return f; // outside the years the program can write; decode as the epoch
    }
    // Rounding the whole value to milliseconds before splitting it lets a time just short of
    // midnight carry into the next day. The sign goes back on the days alone: -1.25 is day -1 and
    // 6 hours, 1899-12-29 06:00.
    const auto total =
        static_cast<int64_t>(std::llround(std::fabs(value) * static_cast<double>(MSecsPerDay)));
    const int64_t days = (value < 0 ? -1 : 1) * (total / MSecsPerDay);
    int64_t timeMs = total % MSecsPerDay;
    CivilFromDays(days - DelphiEpochOffset, f.Year, f.Month, f.Day);
    f.Millisecond = static_cast<int>(timeMs % 1000);
    timeMs /= 1000;
    f.Second = static_cast<int>(timeMs % 60);
    timeMs /= 60;
    f.Minute = static_cast<int>(timeMs % 60);
    f.Hour = static_cast<int>(timeMs / 60);
    return f;
}

// Counts in minutes, 1440 to the day: 0.5 plus 30 minutes is 750 / 1440, or 12:30.
TDateTime IncMinutes(TDateTime value, int minutes) {
    return (value * 1440 + minutes) / 1440;
}

std::string FormatDateTime(std::string_view format, TDateTime value) {
    return FormatWith(format, value, GetFormatSettings());
}

// Returns a copy, so callers format and parse without holding the lock.
TFormatSettings GetFormatSettings() {
    auto& state = FormatState();
    std::lock_guard lock(state.mutex);
    return state.settings;
}

// Replaces the set as a whole, so no reader sees a mix of old and new.
void SetFormatSettings(const TFormatSettings& settings) {
    auto& state = FormatState();
    std::lock_guard lock(state.mutex);
    state.settings = settings;
}

std::string DateTimeToStr(TDateTime value) {
    const TFormatSettings settings = GetFormatSettings();
    // One copy serves both halves. The default settings give "03/01/24 18:00:00"; milliseconds are
    // dropped.
    return FormatWith(settings.ShortDateFormat + " " + settings.LongTimeFormat, value, settings);
}

// Accepts a date, a date and a time, or a time alone, with blanks around them; anything else,
// empty text included, throws EConvertError.
TDateTime StrToDateTime(std::string_view text) {
    const TFormatSettings settings = GetFormatSettings();
    const auto fail = [&]() {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + std::string(...).
        std::string message;
        message.reserve(text.size() + 32);
        message.append("'").append(text).append("'不是有效的日期时间");
        return EConvertError(message);
    };
    size_t pos = 0;
    SkipBlanks(text, pos);
    const size_t start = pos;
    if (auto date = TryParseDate(text, pos, settings)) {
        SkipBlanks(text, pos);
        if (pos == text.size()) {
            return *date;
        }
        auto time = TryParseTime(text, pos, settings);
        SkipBlanks(text, pos);
        // Once a date has been read, a bad remainder is an error; the text is not tried again as a
        // time.
        if (!time || pos != text.size()) {
            throw fail();
        }
        // The time moves away from zero, as in TryEncode: day -1 at 06:00 is -1.25.
        return *date < 0 ? *date - *time : *date + *time;
    }
    // The failed date may have consumed digits, as it does the "08" of "08:30", so the time starts
    // again from the first non-blank.
    pos = start;
    if (auto time = TryParseTime(text, pos, settings)) {
        SkipBlanks(text, pos);
        if (pos == text.size()) {
            return *time;
        }
    }
    throw fail();
}
