#include "RfSerialLine.h"

#include "RfResultCodes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace rfwire {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left still waits 1 ms, and 0 comes back only once the deadline has been
// reached.
int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

} // namespace

std::optional<SerialLine> SerialLine::Open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    SerialLine line(fd);
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        error = path + ": not a serial device (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    ::cfmakeraw(&settings);
    // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
    settings.c_cflag |= CLOCAL | CREAD;
    // With both values at zero a read returns at once with whatever has arrived.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        error = path + ": cannot set raw mode (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    ::tcflush(fd, TCIOFLUSH);
    return line;
}

void SerialLine::Close() {
    if (fd_ != NoHandle) {
        ::close(fd_);
        // Forgetting the number turns a second Close into a no-op; by then the system may have
        // given the same number to another file.
        fd_ = NoHandle;
    }
}

void SerialLine::DiscardInput() {
    ::tcflush(fd_, TCIFLUSH);
}

int SerialLine::Send(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN) {
            return code::kSerialError;
        }
        pollfd ready{fd_, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, MillisecondsUntil(deadline));
        if (polled == 0) {
            return code::kNoAnswer;
        }
        if (polled < 0 && errno != EINTR) {
            return code::kSerialError;
        }
        if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return code::kSerialError;
        }
    }
    return 0;
}

std::optional<std::size_t> SerialLine::Receive(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    for (;;) {
        const int left = MillisecondsUntil(deadline);
        if (left == 0) {
            return 0;
        }
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, left);
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (polled == 0) {
            return 0;
        }
        if ((ready.revents & (POLLERR | POLLNVAL)) != 0) {
            return std::nullopt;
        }
        if ((ready.revents & POLLIN) == 0) {
            // Hung up with nothing left to read: the device has gone.
            return std::nullopt;
        }
        const ssize_t received = ::read(fd_, buffer.data(), buffer.size());
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return std::nullopt;
        }
        if (received == 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(received);
    }
}

} // namespace rfwire
