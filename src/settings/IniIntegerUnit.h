#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The integer reading rule of initialization files on a value already read as text: "0x"/"0X" (three
// characters or more) or "$" mark hexadecimal, else decimal with an optional sign; nullopt for an empty or
// malformed value, or one outside the 32-bit signed range, which then gives the key's default.
std::optional<int32_t> ParseIniInteger(std::string_view text);
