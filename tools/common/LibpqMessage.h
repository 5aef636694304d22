#pragma once

#include <string>

// libpq's messages end in a line break and may run over several lines; a tool prints them on one.
inline std::string OneLine(const char* message) {
    std::string result;
    bool blank = false;
    for (const char* c = message; c != nullptr && *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t' || *c == ' ') {
            blank = !result.empty();
            continue;
        }
        if (blank) {
            result += ' ';
            blank = false;
        }
        result += *c;
    }
    return result;
}
