#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The serial protocol between the stand-in vendor libraries and the encoder:
//   0xA5 | length (2 bytes, big-endian) | command | sequence | data... | CRC-16 (2 bytes) | 0x5A
// length counts command, sequence and data; the CRC (CCITT, initial 0xFFFF) covers length and body.
// A reply carries the request's command with the top bit set, the request's sequence, a 4-byte
// big-endian signed result code and then the answer's text.
namespace rfwire {

inline constexpr std::uint8_t kFrameStart = 0xA5;
inline constexpr std::uint8_t kFrameEnd = 0x5A;
inline constexpr std::size_t kMaxData = 1000;
inline constexpr std::size_t kHeaderSize = 3;
inline constexpr std::size_t kTrailerSize = 3;
inline constexpr std::size_t kMaxFrameSize = kHeaderSize + 2 + kMaxData + kTrailerSize;
inline constexpr std::uint8_t kReplyFlag = 0x80;

enum class Command : std::uint8_t {
    Ping = 'P',
    WriteGuestCard = 'W',
    ReadCardId = 'I',
    EraseCard = 'E',
    ReadAuthCard = 'A',
};

struct Frame {
    std::uint8_t command = 0;
    std::uint8_t sequence = 0;
    std::string data;

    bool operator==(const Frame&) const = default;
};

std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

// Empty when the data is longer than kMaxData.
std::optional<std::vector<std::uint8_t>> EncodeFrame(const Frame& frame);

std::string EncodeResult(std::int32_t code, std::string_view text = {});

struct Result {
    std::int32_t code = 0;
    std::string text;
};
// Empty when the data is too short to hold a result code.
std::optional<Result> DecodeResult(std::string_view data);

// Collects frames from a byte stream that may carry noise, cut-off frames and corrupt frames.
// Whatever does not form a valid frame is skipped byte by byte, so the next valid frame is found.
class FrameParser {
public:
    std::vector<Frame> Feed(std::span<const std::uint8_t> bytes);
    // Gives up on a frame that was cut off: the line has been quiet, so its rest will never come.
    std::vector<Frame> DropPartial();

    bool HasPartial() const { return !buffer_.empty(); }
    // Bytes thrown away as noise since construction.
    std::size_t DiscardedBytes() const { return discarded_; }

private:
    std::vector<Frame> Extract();

    std::vector<std::uint8_t> buffer_;
    std::size_t discarded_ = 0;
};

// The reply to one request as its bytes arrive. Frames that answer another request (a late reply to an
// earlier one) are passed over.
class ReplyReader {
public:
    ReplyReader(std::uint8_t command, std::uint8_t sequence);
    // The reply, once these bytes complete it.
    std::optional<Result> Feed(std::span<const std::uint8_t> bytes);
    // What the request gets when its time is up: no answer from a silent line, a serial error where noise
    // or a malformed reply came instead.
    Result TimedOut() const;

private:
    std::uint8_t replyCommand_;
    std::uint8_t sequence_;
    FrameParser parser_;
    bool malformed_ = false;
};

} // namespace rfwire
