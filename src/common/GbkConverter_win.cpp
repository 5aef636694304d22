#include "common/GbkConverter.h"

#include <windows.h>

namespace {

// Simplified Chinese GBK, named: the PC's ANSI code page may be any other.
constexpr UINT Gbk = 936;

// The one BMP character of the GBK bytes, or 0 when code page 936 refuses them or makes more of them.
uint16_t DecodeOne(const char* bytes, int size) {
    wchar_t wide[4];
    const int n = MultiByteToWideChar(Gbk, MB_ERR_INVALID_CHARS, bytes, size, wide, 4);
    return n == 1 && (wide[0] < 0xD800 || wide[0] > 0xDFFF) ? static_cast<uint16_t>(wide[0]) : 0;
}

} // namespace

void FillGbkTables(TGbkFromUnicode& fromUnicode, TGbkSingleToUnicode& Single, TGbkPairToUnicode& Pair) {
    for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue; // a lone surrogate half is no character
        }
        const auto wide = static_cast<wchar_t>(cp);
        char gbk[4];
        BOOL defaulted = FALSE;
        // No best fit: a character code page 936 lacks is refused, never given a look-alike.
        const int n =
            WideCharToMultiByte(Gbk, WC_NO_BEST_FIT_CHARS, &wide, 1, gbk, sizeof gbk, nullptr, &defaulted);
        if (defaulted || (n != 1 && n != 2)) {
            continue;
        }
        fromUnicode[cp] = static_cast<uint16_t>(n == 1 ? static_cast<unsigned char>(gbk[0])
                                                       : (static_cast<unsigned char>(gbk[0]) << 8) |
                                                             static_cast<unsigned char>(gbk[1]));
    }
    for (uint32_t lead = 0x80; lead < 0x100; ++lead) {
        const char single = static_cast<char>(lead);
        Single[lead - 0x80] = DecodeOne(&single, 1);
        for (uint32_t trail = 0; trail < 0x100; ++trail) {
            const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            Pair[(lead - 0x80) * 0x100 + trail] = DecodeOne(pair, 2);
        }
    }
}
