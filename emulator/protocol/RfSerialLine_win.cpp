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

void SerialLine::DiscardInput() {
    PurgeComm(fd_, PURGE_RXCLEAR);
}

int SerialLine::Send(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const DWORD left = MillisecondsUntil(deadline);
        if (left == 0) {
            return code::kNoAnswer;
        }
        DWORD written = 0;
        if (!SetWaits(fd_, left) || !WriteFile(fd_, bytes.data() + sent,
                                               static_cast<DWORD>(bytes.size() - sent), &written, nullptr)) {
            return code::kSerialError;
        }
        sent += written;
    }
    return 0;
}

std::optional<std::size_t> SerialLine::Receive(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    const DWORD left = MillisecondsUntil(deadline);
    if (left == 0) {
        return 0;
    }
    DWORD received = 0;
    if (!SetWaits(fd_, left) ||
        !ReadFile(fd_, buffer.data(), static_cast<DWORD>(buffer.size()), &received, nullptr)) {
        // The device has gone (a tty whose other end closed).
        return std::nullopt;
    }
    return static_cast<std::size_t>(received);
}

} // namespace rfwire
