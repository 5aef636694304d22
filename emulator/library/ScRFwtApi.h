#pragma once

#include <cstdint>

// The entry points of the encoder vendor's libraries, as the door-lock system calls them.
#if defined(_WIN32)
#define SCRF_CALL __stdcall
#define SCRF_EXPORT __declspec(dllexport)
#else
#define SCRF_CALL
#define SCRF_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// libscRFwt7
SCRF_EXPORT std::int32_t SCRF_CALL OPEN_COM(std::int32_t port);
SCRF_EXPORT std::int32_t SCRF_CALL CLOSE_COM(void);
SCRF_EXPORT std::int32_t SCRF_CALL myRFGuestCard(const char* guestCardData);
SCRF_EXPORT std::int32_t SCRF_CALL ReadCardID(char* buffer);
SCRF_EXPORT std::int32_t SCRF_CALL WriteCardXX(const char* hotelId);
// libscRFwt8
SCRF_EXPORT const char* SCRF_CALL ReadSysPasCard(std::int32_t index);
}

// The caller's buffer for ReadCardID, its terminating NUL included.
inline constexpr int kCardIdBufferSize = 100;
