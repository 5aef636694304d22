#pragma once

#include "RfFrame.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rfwire {

// The library's end of the serial line to the encoder: a raw-mode tty that carries one request and
// its reply at a time.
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
    explicit SerialLine(int fd) : fd_(fd) {}
    void Close();

    int fd_ = -1;
};

} // namespace rfwire
