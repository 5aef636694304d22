#include "common/TextUnit.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

// What the GBK tables take and refuse, pinned as a digest: the Linux build checks that its tables are glibc's
// (GbkTableTest) and give these figures; the Windows build, whose tables come from code page 936, must give
// the same, so both builds take and refuse the same texts.
struct TTableDigest {
    std::size_t Taken = 0;
    std::uint64_t Hash = 14695981039346656037u;

    void Add(std::string_view bytes) {
        for (const char c : bytes) {
            Hash = (Hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
        }
        Hash = (Hash ^ 0x100) * 1099511628211u; // ends each entry, so entries cannot run into each other
    }
};

std::string Utf8Of(uint32_t cp) {
    if (cp < 0x80) {
        return std::string(1, static_cast<char>(cp));
    }
    if (cp < 0x800) {
        return {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    return {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
}

TEST(GbkDigestTest, BothBuildsTakeAndRefuseTheSameCharacters) {
    TTableDigest toGbk;
    for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        const std::string gbk = Utf8ToGbk(Utf8Of(cp));
        toGbk.Taken += gbk != "?";
        toGbk.Add(gbk);
    }
    TTableDigest fromGbk;
    for (int lead = 0x80; lead < 0x100; ++lead) {
        const std::string single(1, static_cast<char>(lead));
        fromGbk.Taken += GbkToUtf8(single) != "?";
        fromGbk.Add(GbkToUtf8(single));
        for (int trail = 0; trail < 0x100; ++trail) {
            const std::string utf8 =
                GbkToUtf8(std::string{static_cast<char>(lead), static_cast<char>(trail)});
            fromGbk.Taken += utf8.find('?') == std::string::npos;
            fromGbk.Add(utf8);
        }
    }
    EXPECT_EQ(toGbk.Taken, 21792u);
    EXPECT_EQ(toGbk.Hash, 3497618293827884395u);
    EXPECT_EQ(fromGbk.Taken, 21920u);
    EXPECT_EQ(fromGbk.Hash, 6702881872899884706u);
    // The private-use area, which code page 936 maps in part, is refused both ways.
    EXPECT_EQ(Utf8ToGbk("\xEE\x80\x80\xEF\xA3\xB5"), "??"); // U+E000, U+F8F5
    EXPECT_EQ(GbkToUtf8("\xAA\xA1\xFF"), "??");             // cp936's U+E000 and U+F8F5
}

} // namespace
