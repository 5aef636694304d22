#include "OpenSockets.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

std::size_t OpenSocketCount() {
    // Windows lists no process's sockets: every handle value a test process may hold is asked whether it
    // is one (handles are multiples of 4; a test holds far fewer than these).
    std::size_t count = 0;
    for (UINT_PTR value = 4; value < 0x10000; value += 4) {
        int type = 0;
        int length = sizeof type;
        if (getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                       &length) == 0) {
            ++count;
        }
    }
    return count;
}
