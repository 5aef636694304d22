/*
 * Runs card requests against one serial encoder and turns the outcome into plain integer codes for
 * C callers. OPEN_COM looks up the device path and timeout, opens the line, pings the encoder and
 * stores the connection; the card calls then send one request each over it until CLOSE_COM drops
 * it. The stored connection is shared by the whole process, and a mutex is held for the full
 * exchange, so a second thread waits until the first has its answer or its timeout.
 */
#include "RfResultCodes.h"
#include "RfSerialLine.h"
#include "ScRFwtApi.h"
#include "ScRFwtConfig.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

namespace {

struct OpenPort {
    rfwire::SerialLine line;
    // Fixed when the port is opened, so an edited setting takes effect at the next OPEN_COM.
    std::chrono::milliseconds timeout;
};

// One device, one exchange at a time, whichever thread calls.
std::mutex portMutex;
std::optional<OpenPort> openPort;

// Exceptions end here, since one that left a noexcept function would terminate the process. The
// mutex is not recursive, so an action must not call another entry point.
template <typename Action> std::int32_t Guarded(Action action) noexcept {
    try {
        std::lock_guard lock(portMutex);
        return action();
    } catch (const std::bad_alloc&) {
        return rfwire::code::kOutOfMemory;
    } catch (...) {
        return rfwire::code::kSerialError;
    }
}

template <typename Action> std::int32_t OnOpenPort(Action action) noexcept {
    return Guarded([&]() -> std::int32_t {
        if (!openPort) {
            return rfwire::code::kSerialError;
        }
        return action(*openPort);
    });
}

} // namespace

extern "C" {

SCRF_EXPORT std::int32_t SCRF_CALL OPEN_COM(std::int32_t port) {
    return Guarded([&]() -> std::int32_t {
        // With the old port dropped first, a failed open leaves none, and later card calls get
        // kSerialError instead of reaching the earlier device.
        openPort.reset();
        const auto settings = rfwire::SettingsForPort(port);
        if (!settings) {
            return rfwire::code::kSerialError;
        }
        std::string error;
        auto line = rfwire::SerialLine::Open(settings->devicePath, error);
        if (!line) {
            return rfwire::code::kSerialError;
        }
        // A port only counts as open when an encoder answers on it.
        const rfwire::Result answer = line->Transact(rfwire::Command::Ping, {}, settings->timeout);
        if (answer.code != rfwire::code::kOk) {
            return answer.code;
        }
        openPort.emplace(OpenPort{std::move(*line), settings->timeout});
        return rfwire::code::kOk;
    });
}

SCRF_EXPORT std::int32_t SCRF_CALL CLOSE_COM(void) {
    return Guarded([]() -> std::int32_t {
        openPort.reset();
        return rfwire::code::kOk;
    });
}

SCRF_EXPORT std::int32_t SCRF_CALL myRFGuestCard(const char* guestCardData) {
    if (guestCardData == nullptr) {
        return rfwire::code::kDataError;
    }
    return OnOpenPort([&](OpenPort& port) {
        return port.line.Transact(rfwire::Command::WriteGuestCard, guestCardData, port.timeout).code;
    });
}

SCRF_EXPORT std::int32_t SCRF_CALL ReadCardID(char* buffer) {
    if (buffer == nullptr) {
        return rfwire::code::kDataError;
    }
    buffer[0] = '\0';
    return OnOpenPort([&](OpenPort& port) -> std::int32_t {
        const rfwire::Result answer = port.line.Transact(rfwire::Command::ReadCardId, {}, port.timeout);
        if (answer.code != rfwire::code::kOk) {
            return answer.code;
        }
        // The terminating NUL needs room too: with the 100-byte buffer a 99-character ID fits and
        // a 100-character one is refused.
        if (answer.text.size() >= static_cast<std::size_t>(kCardIdBufferSize)) {
            return rfwire::code::kDataLength;
        }
        // An embedded NUL would make a C caller see a shortened ID.
        if (answer.text.find('\0') != std::string::npos) {
            return rfwire::code::kDataError;
        }
        std::memcpy(buffer, answer.text.c_str(), answer.text.size() + 1);
        return rfwire::code::kOk;
    });
}

SCRF_EXPORT std::int32_t SCRF_CALL WriteCardXX(const char* hotelId) {
    if (hotelId == nullptr) {
        return rfwire::code::kDataError;
    }
    return OnOpenPort([&](OpenPort& port) {
        return port.line.Transact(rfwire::Command::EraseCard, hotelId, port.timeout).code;
    });
}

} // extern "C"
