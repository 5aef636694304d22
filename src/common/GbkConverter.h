#pragma once

#include <array>
#include <cstdint>

// The platform's own GBK converter, asked once for every character to fill the tables TextUnit converts
// with: glibc's iconv on POSIX, code page 936 named explicitly on Windows (never the PC's ANSI code page).
using TGbkFromUnicode = std::array<std::uint16_t, 0x10000>;        // per BMP code point: one byte, two, or 0
using TGbkSingleToUnicode = std::array<std::uint16_t, 0x80>;       // per byte 0x80..0xFF: its code point or 0
using TGbkPairToUnicode = std::array<std::uint16_t, 0x80 * 0x100>; // per lead 0x80..0xFF and trail byte

// Fills the tables; a character the converter refuses, or a mapping to or from more than one character,
// stays 0. Characters below 0x80 are ASCII and never asked.
void FillGbkTables(TGbkFromUnicode& fromUnicode, TGbkSingleToUnicode& single, TGbkPairToUnicode& Pair);
