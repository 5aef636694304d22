// The card identifier the encoder gives: a number or the conversion error, never anything else, and the
// number written back in hexadecimal reads as the same number.

#include "common/DateTimeUnit.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string identifier(reinterpret_cast<const char*>(data), size);
    try {
        const int64_t cardNo = ParseCardIdentifier(identifier);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(cardNo));
        FuzzCheck(ParseCardIdentifier(hex) == cardNo, "the number does not read back");
    } catch (const EConvertError&) {
    }
    return 0;
}
