#include "common/GbkConverter.h"

#include <iconv.h>
#include <string>

namespace {

std::string EncodeUtf8(uint32_t cp) {
    std::string out;
    if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The whole input as one conversion, or nothing when iconv refuses any of it.
std::string Convert(iconv_t handle, const std::string& input) {
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    char buffer[16];
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    if (iconv(handle, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) {
        return {};
    }
    return std::string(buffer, sizeof buffer - outLeft);
}

// The one BMP character of a UTF-8 text, or 0.
uint16_t DecodeOne(const std::string& utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    if (utf8.size() == 1 && p[0] >= 0x80) {
        return 0;
    }
    if (utf8.size() == 2) {
        return static_cast<uint16_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
    }
    if (utf8.size() == 3) {
        return static_cast<uint16_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    }
    return utf8.size() == 1 ? p[0] : 0;
}

} // namespace

void FillGbkTables(TGbkFromUnicode& fromUnicode, TGbkSingleToUnicode& single, TGbkPairToUnicode& Pair) {
    const iconv_t toGbk = iconv_open("GBK", "UTF-8");
    const iconv_t fromGbk = iconv_open("UTF-8", "GBK");
    if (toGbk != reinterpret_cast<iconv_t>(-1)) {
        for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
            const std::string gbk = Convert(toGbk, EncodeUtf8(cp));
            if (gbk.size() == 1 || gbk.size() == 2) {
                fromUnicode[cp] =
                    static_cast<uint16_t>(gbk.size() == 1 ? static_cast<unsigned char>(gbk[0])
                                                          : (static_cast<unsigned char>(gbk[0]) << 8) |
                                                                static_cast<unsigned char>(gbk[1]));
            }
        }
        iconv_close(toGbk);
    }
    if (fromGbk != reinterpret_cast<iconv_t>(-1)) {
        for (uint32_t lead = 0x80; lead < 0x100; ++lead) {
            single[lead - 0x80] = DecodeOne(Convert(fromGbk, std::string(1, static_cast<char>(lead))));
            for (uint32_t trail = 0; trail < 0x100; ++trail) {
                const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
                Pair[(lead - 0x80) * 0x100 + trail] = DecodeOne(Convert(fromGbk, pair));
            }
        }
        iconv_close(fromGbk);
    }
}
