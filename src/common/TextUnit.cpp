#include "common/TextUnit.h"

#include "common/GbkConverter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// GBK in both directions as two tables, filled once from the platform's converter and then read by every
// thread without a lock or a converter of its own.
class TGbkTables {
public:
    TGbkTables() {
        FillGbkTables(fromUnicode_, singleToUnicode_, pairToUnicode_);
        // The private-use area is never GBK, whatever a converter maps there (Windows' code page 936 maps
        // 2,149 of its characters, glibc none): both builds take and refuse the same texts.
        for (uint32_t cp = PrivateUseFirst; cp <= PrivateUseLast; ++cp) {
            fromUnicode_[cp] = 0;
        }
        for (auto& cp : singleToUnicode_) {
            cp = IsPrivateUse(cp) ? 0 : cp;
        }
        for (auto& cp : pairToUnicode_) {
            cp = IsPrivateUse(cp) ? 0 : cp;
        }
    }

    // 0 when GBK has no such character; below 0x100 one byte, otherwise two.
    uint16_t FromUnicode(uint32_t cp) const { return cp < 0x10000 ? fromUnicode_[cp] : 0; }
    // 0 when the byte or pair is no GBK character.
    uint16_t Single(unsigned char lead) const { return singleToUnicode_[lead - 0x80]; }
    // The lead must be 0x80 or above, or the index falls outside the table; GbkToUtf8 deals with
    // ASCII before it asks.
    uint16_t Pair(unsigned char lead, unsigned char trail) const {
        return pairToUnicode_[(lead - 0x80) * 0x100u + trail];
    }

private:
    static constexpr uint32_t PrivateUseFirst = 0xE000;
    static constexpr uint32_t PrivateUseLast = 0xF8FF;
    static bool IsPrivateUse(uint32_t cp) { return cp >= PrivateUseFirst && cp <= PrivateUseLast; }

    TGbkFromUnicode fromUnicode_{};
    TGbkSingleToUnicode singleToUnicode_{};
    TGbkPairToUnicode pairToUnicode_{};
};

// The first caller pays for the whole build, 98,304 conversions when both converters open; threads
// that arrive meanwhile wait, as the language guarantees for a local static.
const TGbkTables& GbkTables() {
    static const TGbkTables tables;
    return tables;
}

// The next UTF-8 sequence: its code point, or nothing when it is malformed, and the bytes it takes. A
// broken sequence takes only its lead byte and the continuation bytes that follow it.
struct TUtf8Step {
    // Empty and 0 differ: U+0000 is a valid character.
    std::optional<uint32_t> cp;
    // At least 1 even for a malformed sequence, so a loop that adds it always moves on.
    size_t length;
};

// Reads p[0] unchecked, so size must be at least 1.
TUtf8Step NextUtf8(const unsigned char* p, size_t size) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return {lead, 1};
    }
    // The length the lead byte promises. A stray continuation byte (0x80 to 0xBF) gets 1 here and
    // is rejected below.
    const size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    size_t i = 1;
    // Stops at the first byte that is no continuation, so that byte is read afresh: E4 B8 41 takes
    // two bytes as malformed and the 41 is still an "A".
    while (i < n && i < size && (p[i] & 0xC0) == 0x80) {
        ++i;
    }
    if (n == 1 || i < n || lead >= 0xF8) {
        return {std::nullopt, i};
    }
    uint32_t cp = lead & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
    for (size_t k = 1; k < n; ++k) {
        cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    // The smallest code point that needs n bytes, indexed by n. C0 80 decodes to 0, below 0x80,
    // and is refused as overlong; the whole sequence is then skipped as one.
    static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {std::nullopt, n};
    }
    return {cp, n};
}

} // namespace

void AppendUtf8AsGbk(std::string& out, std::string_view utf8) {
    const TGbkTables& tables = GbkTables();
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t size = utf8.size();
    const size_t start = out.size();
    // No character takes more bytes in GBK than in UTF-8, and "?" stands for at least one byte.
    out.resize(start + size);
    char* o = out.data() + start;
    const auto put = [&o](uint16_t gbk) {
        if (gbk == 0) {
            *o++ = '?';
        } else if (gbk < 0x100) {
            *o++ = static_cast<char>(gbk);
        } else {
            *o++ = static_cast<char>(gbk >> 8);
            *o++ = static_cast<char>(gbk & 0xFF);
        }
    };
    size_t i = 0;
    while (i < size) {
        // Runs of ASCII, most of a request, go over eight bytes at a time.
        while (i + 8 <= size) {
            uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & 0x8080808080808080u) != 0) {
                break;
            }
            std::memcpy(o, p + i, sizeof word);
            o += sizeof word;
            i += sizeof word;
        }
        if (i >= size) {
            break;
        }
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            *o++ = static_cast<char>(lead);
            ++i;
            continue;
        }
        // Well-formed two- and three-byte sequences (all of Chinese) are read here; the rest as NextUtf8
        // reads.
        if (lead >= 0xE0 && lead < 0xF0 && i + 2 < size && (p[i + 1] & 0xC0) == 0x80 &&
            (p[i + 2] & 0xC0) == 0x80) {
            const uint32_t cp = ((lead & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
                put(tables.FromUnicode(cp));
                i += 3;
                continue;
            }
        } else if (lead >= 0xC2 && lead < 0xE0 && i + 1 < size && (p[i + 1] & 0xC0) == 0x80) {
            put(tables.FromUnicode(((lead & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu)));
            i += 2;
            continue;
        }
        const TUtf8Step step = NextUtf8(p + i, size - i);
        i += step.length;
        put(step.cp ? tables.FromUnicode(*step.cp) : 0);
    }
    out.resize(static_cast<size_t>(o - out.data()));
}

std::string Utf8ToGbk(std::string_view utf8) {
    std::string out;
    AppendUtf8AsGbk(out, utf8);
    return out;
}

std::string GbkToUtf8(std::string_view gbk) {
    const TGbkTables& tables = GbkTables();
    const auto* p = reinterpret_cast<const unsigned char*>(gbk.data());
    std::string out;
    out.reserve(gbk.size() * 3 / 2);
    for (size_t i = 0; i < gbk.size();) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // A lead byte with a byte after it always takes the pair, as the conversion it replaces did.
        const bool pair = lead >= 0x81 && lead <= 0xFE && i + 1 < gbk.size();
        const uint16_t cp = pair ? tables.Pair(lead, p[i + 1]) : tables.Single(lead);
        i += pair ? 2 : 1;
        if (cp == 0) {
            out += '?';
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::optional<char32_t> FirstCharacterGbkChanges(std::string_view utf8) {
    // The text is tried whole first, so the slower search by character runs only when something is
    // known to change. A "?" already in the text comes back as itself and is not reported.
    if (GbkToUtf8(Utf8ToGbk(utf8)) == utf8) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    for (size_t i = 0; i < utf8.size();) {
        const TUtf8Step step = NextUtf8(p + i, utf8.size() - i);
        const std::string_view character = utf8.substr(i, step.length);
        if (!step.cp || GbkToUtf8(Utf8ToGbk(character)) != character) {
            return step.cp ? static_cast<char32_t>(*step.cp) : U'\uFFFD';
        }
        i += step.length;
    }
    // Each character comes back alone but not all together: name none of them.
    return U'\uFFFD';
}

// Returns a copy of the input, not a converted text. Empty input also gives an empty result, so a
// caller that must tell it from a malformed one has to look at the input.
std::string DecodeStrictUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint32_t cp;
        uint32_t minimum;
        if ((b & 0xE0) == 0xC0) {
            need = 1;
            cp = b & 0x1Fu;
            minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2;
            cp = b & 0x0Fu;
            minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            need = 3;
            cp = b & 0x07u;
            minimum = 0x10000;
        } else {
            return {}; // a stray continuation byte, or a lead byte of five bytes or more
        }
        // Checked before the continuation bytes are read; the subtraction cannot wrap because i is
        // below size here.
        if (size - i - 1 < need) {
            return {};
        }
        for (size_t k = 1; k <= need; ++k) {
            const unsigned char c = p[i + k];
            if ((c & 0xC0) != 0x80) {
                return {};
            }
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // Examples: E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 gives the
        // surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return {};
        }
        i += need + 1;
    }
    return std::string(bytes);
}

std::string TrimControls(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    // Without the cast, bytes from 0x80 up would be negative where char is signed, count as
    // controls and be cut off the ends of non-ASCII text.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes must be compared first: std::equal takes b's length from a and would read past a
    // shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string EscapeForLog(std::string_view outsideText) {
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    // Text without controls, the usual case, is copied without going through the loop.
    if (std::none_of(outsideText.begin(), outsideText.end(), isControl)) {
        return std::string(outsideText);
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(outsideText.size() + 8);
    for (const char c : outsideText) {
        if (!isControl(c)) {
            result += c;
            continue;
        }
        switch (c) {
        case '\r':
            result += "\\r";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\t':
            result += "\\t";
            break;
        default: {
            // The two halves of the byte pick the hex digits: 0x1b gives 1 and b, written as \x1b.
            // A backslash already in the text is not doubled, so the result is for reading, not
            // for turning back.
            const auto byte = static_cast<unsigned char>(c);
            result += "\\x";
            result += Hex[byte >> 4];
            result += Hex[byte & 0xf];
        }
        }
    }
    return result;
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number with optional sign, fraction and exponent, blanks around it allowed; its value only
// matters as zero or not, so the digits are never converted and no size overflows.
std::optional<bool> ReadDecimalIsNonZero(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    // Set by a digit on either side of the point, so "5." and ".5" are numbers while "." and "-"
    // are not.
    bool digits = false;
    bool nonZero = false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        digits = true;
        nonZero = nonZero || text[i] != '0';
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i) {
            digits = true;
            nonZero = nonZero || text[i] != '0';
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        // An exponent needs a digit, so "1e" is no number. Its value is not used: "0e5" is zero
        // and "1e-999" is not.
        if (i >= text.size() || !IsDigit(text[i])) {
            return std::nullopt;
        }
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
        }
    }
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    // Anything left over, as in "1x" or "1 2", makes the whole text no number.
    if (i != text.size()) {
        return std::nullopt;
    }
    return nonZero;
}

} // namespace

bool ReadCopyFlag(std::string_view text) {
    if (const std::optional<bool> number = ReadDecimalIsNonZero(text)) {
        return *number;
    }
    // Reached by text that is no number, "false" included. Blanks are accepted around a number but
    // not here: " 1 " is true, " true" is false.
    return EqualsIgnoringAsciiCase(text, "true");
}
