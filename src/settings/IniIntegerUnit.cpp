/*
 * Turns the text of a settings value into a 32-bit integer. The sign and base mark are taken off
 * first, the digits are then summed in 64 bits, and the range is checked once the sign is applied.
 */
#include "settings/IniIntegerUnit.h"

#include <climits>

namespace {

int DigitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    // Letters get a value in either base: 'a' gives 10, which base 10 refuses here.
    return value < base ? value : -1;
}

// Digits only, at least one; nullopt once the magnitude passes what a 32-bit signed value can take.
std::optional<int64_t> ParseMagnitude(std::string_view digits, int base) {
    if (digits.empty()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (const char c : digits) {
        const int digit = DigitValue(c, base);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * base + digit;
        // 2147483648 must pass, as "-2147483648" is valid; stopping at once keeps a long digit
        // string from overflowing value.
        if (value > int64_t{INT32_MAX} + 1) {
            return std::nullopt;
        }
    }
    return value;
}

} // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text) {
    std::optional<int64_t> value;
    bool negative = false;
    // "0x" alone and "-0x10" go on to the decimal branch and fail at 'x', while "-$10" gives -16.
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        value = ParseMagnitude(text.substr(2), 16);
    } else {
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        if (!text.empty() && text.front() == '$') {
            value = ParseMagnitude(text.substr(1), 16);
        } else {
            value = ParseMagnitude(text, 10);
        }
    }
    if (!value) {
        return std::nullopt;
    }
    const int64_t signedValue = negative ? -*value : *value;
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(signedValue);
}
