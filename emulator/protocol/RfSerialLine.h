#pragma once

#include "RfFrame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rfwire {

// The library's end of the serial line to the encoder: a raw-mode tty (on Windows a COM port, which Wine
// maps to a tty) that carries one request and its reply at a time.
class SerialLine {
public:
    // Empty with the reason in error when the path cannot be opened as a terminal.
    static std::optional<SerialLine> Open(const std::string& path, std::string& error);

    SerialLine(SerialLine&& other) noexcept;
    SerialLine& operator=(SerialLine&& other) noexcept;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;
    ~SerialLine();

    // Sends one request and waits up to timeout for its reply. A silent line gives code 20; a line
    // that fails, hangs up or carries only noise gives code 4.
    Result Transact(Command command, std::string_view data, std::chrono::milliseconds timeout);

private:
#if defined(_WIN32)
    using Handle = void*;
    static inline Handle const NoHandle = nullptr;
#else
    using Handle = int;
    static constexpr Handle NoHandle = -1;
#endif
    using Clock = std::chrono::steady_clock;

    explicit SerialLine(Handle fd) : fd_(fd) {}
    // Each platform's own: closing the port, and the three steps of a request that Transact runs.
    void Close();
    // Drops whatever arrived before the request, which cannot be its answer.
    void DiscardInput();
    // Writes bytes whole before the deadline: 0 when written, else the result code (20 for a line that
    // took nothing in time, 4 for one that failed).
    int Send(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
    // Reads what has arrived, waiting until the deadline for the first byte: the number of bytes, 0 when
    // none came before the deadline, none when the line failed or the device has gone.
    std::optional<std::size_t> Receive(std::span<std::uint8_t> buffer, Clock::time_point deadline);
    // The next request's number: process-wide and randomly seeded, so a late reply to an earlier opening
    // never matches a new request.
    static std::uint8_t NextSequence();

    Handle fd_ = NoHandle;
};

} // namespace rfwire
