/*
 * Converts text to UTF-16 and grows a command line one quoted argument at a time.
 */
#include "WideCommandLine_win.h"

#include <windows.h>

std::wstring Wide(const std::string& utf8) {
    // MultiByteToWideChar fails on a length of 0.
    if (utf8.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

void AppendArgument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) {
        line += L' ';
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three: two read back as one, the third escapes the
        // quote.
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // Doubled, or a trailing backslash would escape the closing quote.
    line.append(2 * backslashes, L'\\');
    line += L'"';
}
