#include "app/WindowPlatform.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

QByteArray DefaultWindowPlatforms() {
    USEROBJECTFLAGS flags{};
    const HWINSTA station = GetProcessWindowStation();
    const bool visible = station != nullptr &&
                         GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
                         (flags.dwFlags & WSF_VISIBLE) != 0;
    return visible ? QByteArray("windows;offscreen") : QByteArray("offscreen");
}

void LeaveOwnConsole() {
    // A console shared with the shell that started the program lists that shell too.
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) == 1) {
        FreeConsole();
    }
}
