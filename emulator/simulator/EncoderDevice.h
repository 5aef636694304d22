#pragma once

#include "RfFrame.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rfsim {

// The encoder's state and behaviour, free of any I/O: the card lying on it, the operator's control
// commands and the answers to the libraries' requests.
class EncoderDevice {
public:
    // Answers one control line with one line (without its line end) that begins with OK or ERR.
    std::string Control(std::string_view line);

    // The reply to a request; the caller decides whether and when the device answers at all.
    rfwire::Frame Execute(const rfwire::Frame& request);

    bool Plugged() const { return plugged_; }
    std::chrono::milliseconds Delay() const { return delay_; }

    // Identifiers must fit the libraries' 100-byte buffer with its NUL.
    static constexpr std::size_t kMaxCardIdLength = 99;

private:
    enum class CardKind { None, Guest, Auth };

    std::int32_t WriteGuestCard(const std::string& data);
    std::int32_t EraseGuestCard(std::string_view hotelId);
    std::string Show() const;

    CardKind kind_ = CardKind::None;
    std::string cardId_;
    std::string hotelId_;
    std::optional<std::string> guestData_;
    std::optional<std::int32_t> injectedFailure_;
    bool plugged_ = true;
    std::chrono::milliseconds delay_{0};
};

// Lowest-level name of a request, for the simulator's own log.
std::string_view DescribeCommand(std::uint8_t command);

} // namespace rfsim
