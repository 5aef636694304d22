#include "common/TextUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iconv.h>

namespace {

// One conversion descriptor per thread and direction, reset before each use.
class TIconv {
public:
    TIconv(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    ~TIconv() {
        if (handle_ != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(handle_);
        }
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;

    // Converts the input; a sequence that cannot be converted becomes "?" and costs `skip(in)` bytes.
    template <typename Skip> std::string Convert(std::string_view input, Skip skip) const {
        std::string out;
        if (handle_ == reinterpret_cast<iconv_t>(-1)) {
            return std::string(input);
        }
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        out.resize(input.size() * 2 + 16);
        char* in = const_cast<char*>(input.data());
        size_t inLeft = input.size();
        size_t used = 0;
        while (inLeft > 0) {
            char* dst = out.data() + used;
            size_t outLeft = out.size() - used;
            const size_t rc = iconv(handle_, &in, &inLeft, &dst, &outLeft);
            used = out.size() - outLeft;
            if (rc != static_cast<size_t>(-1)) {
                break;
            }
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ or EINVAL: replace the offending sequence and go on.
            const size_t n = std::min(inLeft, skip(std::string_view(in, inLeft)));
            in += n;
            inLeft -= n;
            if (out.size() - used < 1) {
                out.resize(out.size() * 2);
            }
            out[used++] = '?';
            iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(used);
        return out;
    }

private:
    iconv_t handle_;
};

size_t Utf8SequenceLength(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A broken sequence costs only its lead byte and the continuation bytes that follow it.
    size_t i = 1;
    while (i < n && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        ++i;
    }
    return i;
}

size_t GbkSequenceLength(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    return (lead >= 0x81 && lead <= 0xFE && s.size() >= 2) ? 2 : 1;
}

} // namespace

std::string Utf8ToGbk(std::string_view utf8) {
    thread_local const TIconv converter("GBK", "UTF-8");
    return converter.Convert(utf8, Utf8SequenceLength);
}

std::string GbkToUtf8(std::string_view gbk) {
    thread_local const TIconv converter("UTF-8", "GBK");
    return converter.Convert(gbk, GbkSequenceLength);
}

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
        } else {
            return {}; // a stray continuation byte, or a lead byte of four bytes or more
        }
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
        if (cp < minimum || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return {};
        }
        i += need + 1;
    }
    return std::string(bytes);
}

std::string TrimControls(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}
