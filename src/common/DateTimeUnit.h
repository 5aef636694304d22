#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

// Days since 1899-12-30 00:00 local time; the fraction is the time of day.
using TDateTime = double;

struct TDateTimeFields {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
};

// Raised for a date or time that cannot be read or encoded.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The current local time, to the millisecond.
TDateTime Now();
// The local time of a moment given in seconds since 1970 (UTC), plus the milliseconds given.
TDateTime LocalDateTime(std::time_t second, int millisecond = 0);

// Raise EConvertError for fields outside their ranges.
TDateTime EncodeDateTime(const TDateTimeFields& fields);
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);

// Rounds to the nearest millisecond before splitting, so 13:29:59.9999 decodes as 13:30:00.000.
TDateTimeFields DecodeDateTime(TDateTime value);

// Moving a time t by n minutes gives (t * 1440 + n) / 1440.
TDateTime IncMinutes(TDateTime value, int minutes);

// Formats with the tokens yyyy, yy, m, mm (minutes right after an hour token), d, dd, h, hh, n, nn, s, ss,
// z, zzz, in either letter case; "/" and ":" stand for the process-wide separators, text in quotes is copied.
std::string FormatDateTime(std::string_view format, TDateTime value);

// The process-wide date and time formats used by every conversion that names no format of its own.
struct TFormatSettings {
    std::string ShortDateFormat;
    std::string LongDateFormat;
    char DateSeparator = '/';
    std::string ShortTimeFormat;
    std::string LongTimeFormat;
    char TimeSeparator = ':';
    bool UpdateFormatSettings = true;
};

// A copy of the current settings; safe from any thread.
TFormatSettings GetFormatSettings();
void SetFormatSettings(const TFormatSettings& settings);

// The date followed by the long time under the process-wide settings.
std::string DateTimeToStr(TDateTime value);

// Reads a date, a time, or a date followed by a time under the process-wide settings.
// Raises EConvertError "'<text>'不是有效的日期时间" for anything it cannot read.
TDateTime StrToDateTime(std::string_view text);
