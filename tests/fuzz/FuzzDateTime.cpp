// Reading and formatting dates and times: any text and any format either read or raise the conversion
// error, and what the formatter writes in the store's form reads back as the same moment.

#include "common/DateTimeUnit.h"
#include "FuzzSupport.h"
#include "records/SqliteDoorlockStoreUnit.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) {
        return 0;
    }
    // The first byte picks the regional formats or the ones the main window sets; eight bytes are a value.
    TFormatSettings formats{"MM/dd/yy", "MM/dd/yy", '/', "hh:mm:ss", "hh:mm:ss", ':', true};
    if (data[0] % 2 == 1) {
        formats = {"yyyy-MM-dd", "yyyy-MM-dd", '-', "hh:mm:ss", "hh:mm:ss", ':', false};
    }
    SetFormatSettings(formats);
    double value = 0;
    std::memcpy(&value, data + 1, sizeof value);
    const std::string text(reinterpret_cast<const char*>(data) + 9, size - 9);

    try {
        const TDateTime read = StrToDateTime(text);
        FuzzCheck(std::isfinite(read), "a text read as no finite time");
        const std::string stored = DateTimeToStoreText(read);
        FuzzCheck(std::fabs(StoreTextToDateTime(stored) - read) < 1.0 / 86400000,
                  "the store's form lost the time");
        DateTimeToStr(read);
    } catch (const EConvertError&) {
    }
    FormatDateTime(text, value);
    DecodeDateTime(value);
    try {
        StoreTextToDateTime(text);
    } catch (const EConvertError&) {
    }
    return 0;
}
