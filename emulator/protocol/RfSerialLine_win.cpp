// The serial line on Windows (and so under Wine, which maps the COM port to a tty through its registry).

#include "RfResultCodes.h"
#include "RfSerialLine.h"

#include <algorithm>
#include <windows.h>

namespace rfwire {
namespace {

using Clock = std::chrono::steady_clock;

DWORD MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 1'000'000));
}

// A read waits up to Wait for bytes and returns once the line has been quiet for a few milliseconds after
// them (a reply comes in one burst); a write may take Wait.
bool SetWaits(HANDLE port, DWORD wait) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 2;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = std::max<DWORD>(wait, 1);
    timeouts.WriteTotalTimeoutConstant = std::max<DWORD>(wait, 1);
    return SetCommTimeouts(port, &timeouts) != 0;
}

} // namespace

std::optional<SerialLine> SerialLine::Open(const std::string& path, std::string& error) {
    const HANDLE port =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        error = path + ": cannot open (error " + std::to_string(GetLastError()) + ")";
        return std::nullopt;
    }
    SerialLine line(port);
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(port, &settings)) {
        error = path + ": not a serial port (error " + std::to_string(GetLastError()) + ")";
        return std::nullopt;
    }
    settings.BaudRate = CBR_115200;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    if (!SetCommState(port, &settings)) {
        error = path + ": cannot set the line (error " + std::to_string(GetLastError()) + ")";
        return std::nullopt;
    }
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return line;
}

void SerialLine::Close() {
    if (fd_ != NoHandle) {
        CloseHandle(fd_);
        fd_ = NoHandle;
    }
}

Result SerialLine::Transact(Command command, std::string_view data, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::uint8_t sequence = NextSequence();
    const auto request = EncodeFrame(Frame{static_cast<std::uint8_t>(command), sequence, std::string(data)});
    if (!request) {
        return {code::kDataLength, {}};
    }
    // Whatever arrived before this request cannot be its answer.
    PurgeComm(fd_, PURGE_RXCLEAR);

    std::size_t sent = 0;
    while (sent < request->size()) {
        const DWORD left = MillisecondsUntil(deadline);
        if (left == 0) {
            return {code::kNoAnswer, {}};
        }
        DWORD written = 0;
        if (!SetWaits(fd_, left) ||
            !WriteFile(fd_, request->data() + sent, static_cast<DWORD>(request->size() - sent), &written,
                       nullptr)) {
            return {code::kSerialError, {}};
        }
        sent += written;
    }

    ReplyReader reply(static_cast<std::uint8_t>(command), sequence);
    std::uint8_t buffer[512];
    for (;;) {
        const DWORD left = MillisecondsUntil(deadline);
        if (left == 0) {
            break;
        }
        DWORD received = 0;
        if (!SetWaits(fd_, left) || !ReadFile(fd_, buffer, sizeof buffer, &received, nullptr)) {
            // The device has gone (a tty whose other end closed).
            return {code::kSerialError, {}};
        }
        if (auto result = reply.Feed(std::span(buffer, static_cast<std::size_t>(received)))) {
            return std::move(*result);
        }
    }
    return reply.TimedOut();
}

} // namespace rfwire
