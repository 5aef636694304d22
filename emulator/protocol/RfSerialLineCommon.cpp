// What the serial line is on every platform: its ownership of the port, its requests' numbers and one
// request's exchange.

#include "RfResultCodes.h"
#include "RfSerialLine.h"

#include <atomic>
#include <random>

namespace rfwire {

SerialLine::SerialLine(SerialLine&& other) noexcept : fd_(other.fd_) {
    other.fd_ = NoHandle;
}

SerialLine& SerialLine::operator=(SerialLine&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = NoHandle;
    }
    return *this;
}

SerialLine::~SerialLine() {
    Close();
}

std::uint8_t SerialLine::NextSequence() {
    static std::atomic<unsigned> sequence{std::random_device{}()};
    return static_cast<std::uint8_t>(sequence.fetch_add(1) & 0xFF);
}

Result SerialLine::Transact(Command command, std::string_view data, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::uint8_t sequence = NextSequence();
    const auto request = EncodeFrame(Frame{static_cast<std::uint8_t>(command), sequence, std::string(data)});
    if (!request) {
        return {code::kDataLength, {}};
    }
    DiscardInput();
    if (const int failed = Send(*request, deadline); failed != 0) {
        return {failed, {}};
    }

    ReplyReader reply(static_cast<std::uint8_t>(command), sequence);
    std::uint8_t buffer[512];
    while (Clock::now() < deadline) {
        const std::optional<std::size_t> received = Receive(buffer, deadline);
        if (!received) {
            return {code::kSerialError, {}};
        }
        if (auto result = reply.Feed(std::span(buffer, *received))) {
            return std::move(*result);
        }
    }
    return reply.TimedOut();
}

} // namespace rfwire
