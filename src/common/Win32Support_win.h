#pragma once

// What the Windows units of this layer share: text at the wide API and the system's error codes.

#include <string>
#include <string_view>
// winsock2.h before windows.h, which would bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

// A UTF-8 path as the wide (W) APIs take it; the narrow ones would read it in the PC's ANSI code page.
std::wstring WidePath(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

// The system's own text for error (FormatMessageW in the system's language), without its line end.
std::string SystemMessage(DWORD error);

// The C library's error number nearest to a Windows error code, for the callers that read errno values.
int ErrnoFromSystemError(DWORD error);

// A kernel handle kept in the int members the facilities share with POSIX: kernel handles carry 32
// significant bits (HandleToLong), and -1 stands for none as INVALID_HANDLE_VALUE does.
inline int HandleAsInt(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE || handle == nullptr ? -1 : static_cast<int>(HandleToLong(handle));
}
inline HANDLE IntAsHandle(int handle) {
    return handle < 0 ? INVALID_HANDLE_VALUE : LongToHandle(handle);
}
