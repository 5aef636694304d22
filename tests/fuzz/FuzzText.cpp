// Text between UTF-8 and GBK: any bytes convert as iconv converts them one sequence at a time ("?" for what
// it refuses), appended behind a buffer's bytes they come out the same, the way back always gives UTF-8,
// and a text that comes back unchanged is the one text of which no character is named as changed.

#include "common/TextUnit.h"
#include "FuzzSupport.h"

#include <cstdint>
#include <iconv.h>
#include <string>
#include <string_view>

namespace {

// The bytes one UTF-8 sequence takes, as the conversion reads them: the lead byte and the continuation bytes
// after it, up to the length the lead byte gives.
size_t SequenceLength(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    const size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    size_t i = 1;
    while (i < n && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        ++i;
    }
    return i;
}

std::string ByIconv(iconv_t handle, std::string_view utf8) {
    std::string out;
    for (size_t at = 0; at < utf8.size();) {
        std::string sequence(utf8.substr(at, SequenceLength(utf8.substr(at))));
        at += sequence.size();
        char buffer[16];
        char* in = sequence.data();
        size_t inLeft = sequence.size();
        char* dst = buffer;
        size_t outLeft = sizeof buffer;
        iconv(handle, nullptr, nullptr, nullptr, nullptr);
        const bool refused =
            iconv(handle, &in, &inLeft, &dst, &outLeft) == static_cast<size_t>(-1) || inLeft != 0;
        // glibc drops the tag characters (U+E0000 to U+E007F) silently; the conversion writes "?" for them.
        const bool dropped = !refused && outLeft == sizeof buffer;
        out += refused || dropped ? std::string("?") : std::string(buffer, sizeof buffer - outLeft);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const iconv_t toGbk = iconv_open("GBK", "UTF-8");
    FuzzCheck(toGbk != reinterpret_cast<iconv_t>(-1), "iconv has no GBK");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string gbk = Utf8ToGbk(text);
    FuzzCheck(gbk == ByIconv(toGbk, text), "UTF-8 to GBK differs from iconv");
    FuzzCheck(gbk.size() <= text.size(), "GBK longer than its UTF-8");
    std::string appended = "2026-12-16 09:00:00 ";
    AppendUtf8AsGbk(appended, text);
    FuzzCheck(appended == "2026-12-16 09:00:00 " + gbk, "appended conversion differs");

    const std::string back = GbkToUtf8(text);
    FuzzCheck(back.empty() == text.empty() && DecodeStrictUtf8(back) == back, "GBK to UTF-8 gives no UTF-8");

    const bool unchanged = GbkToUtf8(gbk) == text;
    FuzzCheck(FirstCharacterGbkChanges(text).has_value() != unchanged, "changed character named wrongly");
    return 0;
}
