/*
 * Builds and recognises the byte frames exchanged with the encoder, and picks out the reply to a
 * given request. EncodeFrame wraps a command and its data with length and checksum; FrameParser
 * undoes this for a stream that arrives in arbitrary pieces, holding unfinished bytes in its
 * buffer between calls. ReplyReader feeds such a parser, matches frames by command and sequence,
 * and decodes the result code and text. Its state belongs to a single request, so a new request
 * needs a new reader.
 */
#include "RfFrame.h"

#include "RfResultCodes.h"

#include <algorithm>

namespace rfwire {

// Works bit by bit, most significant first: a byte enters at the top of the register, and a 1
// shifted out of the top folds in the polynomial 0x1021. Empty input yields the initial 0xFFFF.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::optional<std::vector<std::uint8_t>> EncodeFrame(const Frame& frame) {
    if (frame.data.size() > kMaxData) {
        return std::nullopt;
    }
    // Command and sequence count towards the length: 300 data bytes give 302, sent as 0x01 0x2E,
    // in a frame of 308 bytes.
    const std::size_t bodyLength = 2 + frame.data.size();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kHeaderSize + bodyLength + kTrailerSize);
    bytes.push_back(kFrameStart);
    bytes.push_back(static_cast<std::uint8_t>(bodyLength >> 8));
    bytes.push_back(static_cast<std::uint8_t>(bodyLength & 0xFF));
    bytes.push_back(frame.command);
    bytes.push_back(frame.sequence);
    bytes.insert(bytes.end(), frame.data.begin(), frame.data.end());
    const std::uint16_t crc = Crc16(std::span(bytes).subspan(1));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(kFrameEnd);
    return bytes;
}

// The code travels as its unsigned bit pattern, so negative values survive the round trip through
// DecodeResult: 20 becomes 00 00 00 14 and -1 becomes FF FF FF FF.
std::string EncodeResult(std::int32_t code, std::string_view text) {
    const auto value = static_cast<std::uint32_t>(code);
    std::string data;
    data.reserve(4 + text.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        data.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    data.append(text);
    return data;
}

std::optional<Result> DecodeResult(std::string_view data) {
    if (data.size() < 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(data[i]);
    }
    return Result{static_cast<std::int32_t>(value), std::string(data.substr(4))};
}

std::vector<Frame> FrameParser::Feed(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return Extract();
}

std::vector<Frame> FrameParser::DropPartial() {
    std::vector<Frame> frames;
    // A valid frame may still hide behind the dead start byte; keep looking until nothing is pending.
    while (!buffer_.empty()) {
        buffer_.erase(buffer_.begin());
        ++discarded_;
        std::vector<Frame> found = Extract();
        frames.insert(frames.end(), found.begin(), found.end());
    }
    return frames;
}

std::vector<Frame> FrameParser::Extract() {
    std::vector<Frame> frames;
    std::size_t pos = 0;
    const auto skipTo = [&](std::size_t next) {
        discarded_ += next - pos;
        pos = next;
    };
    while (pos < buffer_.size()) {
        if (buffer_[pos] != kFrameStart) {
            const auto start =
                std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(pos), buffer_.end(), kFrameStart);
            skipTo(static_cast<std::size_t>(start - buffer_.begin()));
            continue;
        }
        const std::size_t available = buffer_.size() - pos;
        if (available < kHeaderSize) {
            break;
        }
        const std::size_t bodyLength = (static_cast<std::size_t>(buffer_[pos + 1]) << 8) | buffer_[pos + 2];
        // Rejecting an impossible length at once keeps a stray start byte from making the parser
        // wait for up to 65535 body bytes that may never come.
        if (bodyLength < 2 || bodyLength > 2 + kMaxData) {
            skipTo(pos + 1);
            continue;
        }
        const std::size_t frameSize = kHeaderSize + bodyLength + kTrailerSize;
        if (available < frameSize) {
            break;
        }
        const std::uint8_t* frame = buffer_.data() + pos;
        const std::uint16_t crc = Crc16(std::span(frame + 1, 2 + bodyLength));
        const std::uint16_t sent = static_cast<std::uint16_t>((frame[kHeaderSize + bodyLength] << 8) |
                                                              frame[kHeaderSize + bodyLength + 1]);
        if (crc != sent || frame[frameSize - 1] != kFrameEnd) {
            // Only the start byte is given up, because the length may be corrupt and a real frame
            // may begin inside the bytes it claimed.
            skipTo(pos + 1);
            continue;
        }
        Frame decoded;
        decoded.command = frame[3];
        decoded.sequence = frame[4];
        decoded.data.assign(reinterpret_cast<const char*>(frame + 5), bodyLength - 2);
        frames.push_back(std::move(decoded));
        pos += frameSize;
    }
    // Bytes from pos on are an unfinished frame; they stay for the next call, which examines them
    // again from the start byte.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
    return frames;
}

ReplyReader::ReplyReader(std::uint8_t command, std::uint8_t sequence)
    : replyCommand_(static_cast<std::uint8_t>(command | kReplyFlag)), sequence_(sequence) {}

std::optional<Result> ReplyReader::Feed(std::span<const std::uint8_t> bytes) {
    for (Frame& frame : parser_.Feed(bytes)) {
        if (frame.command != replyCommand_ || frame.sequence != sequence_) {
            continue;
        }
        if (auto result = DecodeResult(frame.data)) {
            return result;
        }
        malformed_ = true;
    }
    return std::nullopt;
}

Result ReplyReader::TimedOut() const {
    // Intact frames for other requests do not count as noise, so a line that carried only those
    // still yields kNoAnswer.
    const bool noisy = malformed_ || parser_.DiscardedBytes() > 0 || parser_.HasPartial();
    return {noisy ? code::kSerialError : code::kNoAnswer, {}};
}

} // namespace rfwire
