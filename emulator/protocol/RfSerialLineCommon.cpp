// What the serial line is on every platform: its ownership of the port and its requests' numbers.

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

} // namespace rfwire
