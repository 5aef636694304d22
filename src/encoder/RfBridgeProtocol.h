#pragma once

// The messages between the server and doorlock-rfbridge.exe, the 32-bit Windows program that calls the
// vendor's DLLs under Wine, over the pipes the server gives the bridge as its standard input and output
// (the bridge keeps them for itself and gives the DLLs empty ones). Both sides compile this header, so it
// uses the standard library only.
//
// Each message is one frame: its length as 4 bytes little-endian, then that many bytes, of which the first
// names the call and the rest are its fields in order. A number is 4 bytes little-endian (two's complement);
// a text is its length as a number, then its bytes, so any byte (NUL included) passes. The server sends one
// call and waits for its answer; the bridge sends one Ready frame unasked when it has loaded the DLLs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rfbridge {

inline constexpr uint32_t ProtocolVersion = 2;
// Far beyond any call's fields; a longer length announces garbage, not a message.
inline constexpr uint32_t MaxFrameSize = 64 * 1024;
inline constexpr std::size_t FrameHeaderSize = 4;
// The most of a ReadSysPasCard text the bridge passes on (a hotel code or an error text is far shorter).
inline constexpr std::size_t MaxLibraryText = 1024;

// The first byte of a frame. A call's answer starts with the call's own byte.
enum class TCall : uint8_t {
    // Bridge to server, once at start: version, ANSI code page, then per library (scRFwt7, scRFwt8) whether
    // it loaded (1 or 0) and the loader's reason when not.
    Ready = 'Y',
    // OPEN_COM(port) -> result
    OpenCom = 'O',
    // CLOSE_COM() -> result
    CloseCom = 'C',
    // myRFGuestCard(text) -> result
    GuestCard = 'G',
    // ReadCardID(buffer) -> result, the buffer's text up to its NUL (all 100 bytes when it has none)
    ReadCardId = 'R',
    // WriteCardXX(text) -> result
    WriteCardXX = 'W',
    // ReadSysPasCard(index) -> 1 when the pointer was null (else 0), the text it pointed to (up to
    // MaxLibraryText bytes), 1 when the text was longer and is cut (else 0)
    ReadSysPasCard = 'P',
    // Bridge to server instead of an answer: the call's library did not load; the reason follows.
    Unavailable = 'U',
    // Bridge to server instead of an answer: the DLL returned what the bridge cannot pass on (a card number
    // longer than its buffer); the reason follows, in Chinese (UTF-8). The bridge runs on.
    Failed = 'F',
    // Bridge to server, its last frame: an exception no one handled, its code, then the entry point it
    // happened in (empty outside a call). The bridge ends.
    Crashed = 'X',
};

// After its fields every answer carries the microseconds the bridge spent inside the DLL for the call.

class TFrameWriter {
public:
    explicit TFrameWriter(TCall call) { bytes_.push_back(static_cast<char>(call)); }
    TFrameWriter& Number(int32_t value) {
        const auto bits = static_cast<uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) {
            bytes_.push_back(static_cast<char>((bits >> shift) & 0xFFu));
        }
        return *this;
    }
    TFrameWriter& Text(std::string_view text) {
        Number(static_cast<int32_t>(text.size()));
        bytes_.append(text);
        return *this;
    }
    // The whole frame, its length first.
    std::string Frame() const {
        std::string frame;
        const auto size = static_cast<uint32_t>(bytes_.size());
        for (int shift = 0; shift < 32; shift += 8) {
            frame.push_back(static_cast<char>((size >> shift) & 0xFFu));
        }
        return frame + bytes_;
    }

private:
    std::string bytes_;
};

// The length a frame header announces; empty when it is none a frame may have (0 or beyond MaxFrameSize).
inline std::optional<uint32_t> FrameLength(std::string_view header) {
    if (header.size() != FrameHeaderSize) {
        return std::nullopt;
    }
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) {
        size = (size << 8) | static_cast<uint8_t>(header[static_cast<std::size_t>(i)]);
    }
    if (size == 0 || size > MaxFrameSize) {
        return std::nullopt;
    }
    return size;
}

// Reads the fields of one frame's body (without its length); each read is false once the body is short.
class TFrameReader {
public:
    explicit TFrameReader(std::string_view body) : body_(body) {}
    std::optional<TCall> Call() {
        if (body_.empty()) {
            return std::nullopt;
        }
        const auto call = static_cast<TCall>(static_cast<uint8_t>(body_.front()));
        body_.remove_prefix(1);
        return call;
    }
    bool Number(int32_t& value) {
        if (body_.size() < 4) {
            return false;
        }
        uint32_t bits = 0;
        for (int i = 3; i >= 0; --i) {
            bits = (bits << 8) | static_cast<uint8_t>(body_[static_cast<std::size_t>(i)]);
        }
        body_.remove_prefix(4);
        value = static_cast<int32_t>(bits);
        return true;
    }
    bool Text(std::string& text) {
        int32_t size = 0;
        if (!Number(size) || size < 0 || static_cast<std::size_t>(size) > body_.size()) {
            return false;
        }
        text.assign(body_.substr(0, static_cast<std::size_t>(size)));
        body_.remove_prefix(static_cast<std::size_t>(size));
        return true;
    }
    bool AtEnd() const { return body_.empty(); }

private:
    std::string_view body_;
};

} // namespace rfbridge
