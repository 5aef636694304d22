#pragma once

#include <string>
#include <system_error>

// The system's text for an error code that the C++ library gave (a file call's, say), in UTF-8 and without a
// line end: on Windows the library's own text for a system error comes in the PC's ANSI code page.
std::string ErrorCodeText(const std::error_code& code);
