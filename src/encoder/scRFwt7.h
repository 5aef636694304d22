#pragma once

#include <cstdint>

// The vendor's libraries take the standard Windows calling convention; elsewhere the platform's C one.
#ifndef SCRFWT_STDCALL
#if defined(_WIN32)
#define SCRFWT_STDCALL __stdcall
#else
#define SCRFWT_STDCALL
#endif
#endif

// Entry points of scRFwt7, the library that drives the RF encoder. Texts are NUL-terminated GBK.
extern "C" {
// 0 when the port opened; the whole 32-bit value counts.
int32_t SCRFWT_STDCALL OPEN_COM(int32_t port);
int32_t SCRFWT_STDCALL CLOSE_COM(void);
// The low 16 bits of the remaining results are the result code.
int32_t SCRFWT_STDCALL myRFGuestCard(const char* guestCardData);
// buffer holds 100 bytes and receives the card identifier as hexadecimal text.
int32_t SCRFWT_STDCALL ReadCardID(char* buffer);
int32_t SCRFWT_STDCALL WriteCardXX(const char* hotelId);
}
