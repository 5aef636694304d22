#include "UnreadableFile.h"

#include <stdexcept>
#include <string>
#include <windows.h>

TUnreadableFile::TUnreadableFile(const std::filesystem::path& Path) {
    const HANDLE held = CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("CreateFileW failed for " + Path.string() + ": error " +
                                 std::to_string(GetLastError()));
    }
    held_ = reinterpret_cast<std::intptr_t>(held);
}

// Let go before the test's folder is removed: Windows removes no file that is open.
TUnreadableFile::~TUnreadableFile() {
    CloseHandle(reinterpret_cast<HANDLE>(held_));
}
