#pragma once

#include "common/DateTimeUnit.h"

// The process-wide date and time formats as the main window sets them (by which a request's times are
// read), for as long as the object lives; the formats before it come back with its end.
class TMainWindowFormats {
public:
    TMainWindowFormats() : saved_(GetFormatSettings()) {
        TFormatSettings formats = saved_;
        formats.ShortDateFormat = formats.LongDateFormat = "yyyy-MM-dd";
        formats.DateSeparator = '-';
        formats.ShortTimeFormat = formats.LongTimeFormat = "hh:mm:ss";
        formats.TimeSeparator = ':';
        formats.UpdateFormatSettings = false;
        SetFormatSettings(formats);
    }
    ~TMainWindowFormats() { SetFormatSettings(saved_); }
    TMainWindowFormats(const TMainWindowFormats&) = delete;
    TMainWindowFormats& operator=(const TMainWindowFormats&) = delete;

private:
    TFormatSettings saved_;
};
