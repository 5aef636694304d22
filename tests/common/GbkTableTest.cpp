#include "common/TextUnit.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <iconv.h>
#include <random>

namespace {

// The conversion through iconv itself, a sequence it refuses becoming "?" and costing the given length: what
// the table-driven conversion must match byte for byte.
template <typename Skip>
std::string ConvertWithIconv(const char* to, const char* from, std::string_view input, Skip skip) {
    const iconv_t handle = iconv_open(to, from);
    // Neither direction grows its input fourfold (a two-byte GBK character takes at most three
    // bytes in UTF-8), so the output never fills up and a failure below means refused input.
    std::string out(input.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    size_t used = 0;
    while (inLeft > 0) {
        char* dst = out.data() + used;
        size_t outLeft = out.size() - used;
        const size_t rc = iconv(handle, &in, &inLeft, &dst, &outLeft);
        used = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1)) {
            break;
        }
        // After a failure, in points at the refused sequence with at least one byte left, so skip
        // may read s[0]. It returns at least 1, which keeps the loop moving.
        const size_t n = std::min(inLeft, skip(std::string_view(in, inLeft)));
        in += n;
        inLeft -= n;
        out[used++] = '?';
        iconv(handle, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(handle);
    out.resize(used);
    return out;
}

size_t Utf8Skip(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    const size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    size_t i = 1;
    // Stops at the first byte that is no continuation: for E8 41 BB the lead promises three bytes,
    // but only E8 is skipped and 41 is converted as "A".
    while (i < n && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        ++i;
    }
    return i;
}

size_t GbkSkip(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    // A lead byte takes its successor with it whatever that is; 0x80, 0xFF or a lead at the very
    // end costs one byte.
    return (lead >= 0x81 && lead <= 0xFE && s.size() >= 2) ? 2 : 1;
}

// Random bytes biased towards the lead and continuation bytes where conversions go wrong, with runs of ASCII
// that the conversion takes eight bytes at a time.
std::string RandomBytes(std::mt19937& random, size_t length) {
    static constexpr unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0xA1, 0xB0, 0xBF,
                                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE8, 0xED, 0xEF,
                                                    0xF0, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    std::string bytes;
    for (size_t i = 0; i < length; ++i) {
        if (random() % 8 == 0) {
            bytes.append(random() % 12, static_cast<char>('a' + random() % 26));
        }
        bytes += static_cast<char>(random() % 2 == 0 ? interesting[random() % sizeof interesting]
                                                     : random() % 256);
    }
    return bytes;
}

// Code points from first to last as UTF-8, surrogates and those beyond the BMP included (iconv refuses both,
// and they become "?").
std::string CodePoints(uint32_t first, uint32_t last) {
    std::string text;
    for (uint32_t cp = first; cp <= last; ++cp) {
        if (cp < 0x80) {
            text += static_cast<char>(cp);
        } else if (cp < 0x800) {
            text += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
            text += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
        } else {
            text += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        }
    }
    return text;
}

// Each code point from first to last converted alone by iconv, "?" where it refuses one.
std::string IconvEachCodePoint(uint32_t first, uint32_t last) {
    const iconv_t handle = iconv_open("GBK", "UTF-8");
    std::string out;
    for (uint32_t cp = first; cp <= last; ++cp) {
        std::string character = CodePoints(cp, cp);
        char buffer[16];
        char* in = character.data();
        size_t inLeft = character.size();
        char* dst = buffer;
        size_t outLeft = sizeof buffer;
        iconv(handle, nullptr, nullptr, nullptr, nullptr);
        const bool refused = iconv(handle, &in, &inLeft, &dst, &outLeft) == static_cast<size_t>(-1);
        out += refused ? std::string("?") : std::string(buffer, sizeof buffer - outLeft);
    }
    iconv_close(handle);
    return out;
}

// Every code point as one text: any character converted otherwise than by iconv shows as a difference. The
// one exception: glibc drops the tag characters U+E0000 to U+E007F without a word, and they become "?" like
// every other character beyond the BMP, so that no character of a request vanishes from the log unseen.
TEST(GbkTableTest, EveryCharacterAndRandomBytesConvertAsIconvDoes) {
    constexpr uint32_t FirstTag = 0xE0000;
    constexpr uint32_t LastTag = 0xE007F;
    const std::string everyCharacter = CodePoints(0, 0x10FFFF);
    const std::string byIconv = IconvEachCodePoint(0, FirstTag - 1) +
                                std::string(LastTag - FirstTag + 1, '?') +
                                IconvEachCodePoint(LastTag + 1, 0x10FFFF);
    ASSERT_EQ(IconvEachCodePoint(FirstTag, LastTag), "");
    // The BMP also as one conversion of iconv's, as a text goes through it.
    const std::string bmp = CodePoints(0, 0xFFFF);
    ASSERT_EQ(ConvertWithIconv("GBK", "UTF-8", bmp, Utf8Skip), IconvEachCodePoint(0, 0xFFFF));
    ASSERT_TRUE(Utf8ToGbk(everyCharacter) == byIconv); // a difference would print a megabyte
    // Appended behind what a buffer holds already, the same bytes follow it.
    std::string appended = "2026-12-16 09:00:00 ";
    AppendUtf8AsGbk(appended, everyCharacter);
    ASSERT_TRUE(appended == "2026-12-16 09:00:00 " + byIconv);
    std::string everyPair;
    for (int lead = 0x80; lead < 0x100; ++lead) {
        for (int trail = 0; trail < 0x100; ++trail) {
            everyPair += static_cast<char>(lead);
            everyPair += static_cast<char>(trail);
        }
    }
    ASSERT_EQ(GbkToUtf8(everyPair), ConvertWithIconv("UTF-8", "GBK", everyPair, GbkSkip));

    std::mt19937 random(20261216);
    for (int i = 0; i < 20000; ++i) {
        const std::string bytes = RandomBytes(random, random() % 40);
        ASSERT_EQ(Utf8ToGbk(bytes), ConvertWithIconv("GBK", "UTF-8", bytes, Utf8Skip))
            << testing::PrintToString(bytes);
        ASSERT_EQ(GbkToUtf8(bytes), ConvertWithIconv("UTF-8", "GBK", bytes, GbkSkip))
            << testing::PrintToString(bytes);
    }
}

} // namespace
