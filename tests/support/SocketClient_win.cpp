/*
 * The Winsock half of the client: both connects start Winsock first, close the former socket and
 * keep the new one in socket_ as a signed number. Sending, polling, receiving and closing turn
 * that number back into a SOCKET through Native. As on Unix, Readable has to come before
 * ReceiveByte, which sets no limit of its own.
 */
#include "SocketClient.h"

#include <algorithm>
#include <stdexcept>
// winsock2.h before windows.h, which would bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <windows.h>
// clang-format on

namespace {

// Winsock works once a process has asked for it.
void StartWinsock() {
    struct TWinsock {
        TWinsock() {
            WSADATA data;
            if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
                throw std::runtime_error("WSAStartup failed for the test client");
            }
        }
        ~TWinsock() { WSACleanup(); }
    };
    // A local static is built once, at the first call, even with several threads, and WSACleanup
    // runs at the end of the process. If the constructor throws, the next call tries again.
    static const TWinsock winsock;
}

// SOCKET is unsigned and INVALID_SOCKET has all bits set, so the -1 of an empty client turns into
// INVALID_SOCKET here.
SOCKET Native(std::intptr_t socket) {
    return static_cast<SOCKET>(socket);
}

} // namespace

bool TSocketClient::ConnectTcp(uint16_t port, const std::string& source) {
    Close();
    StartWinsock();
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        return false;
    }
    // From here on Close owns the socket, so the failing returns below need no cleanup of their
    // own.
    socket_ = static_cast<std::intptr_t>(socket);
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Windows 10 has Unix sockets too, named by a path in the file system.
bool TSocketClient::ConnectUnix(const std::string& path) {
    Close();
    StartWinsock();
    const SOCKET socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (socket == INVALID_SOCKET) {
        return false;
    }
    socket_ = static_cast<std::intptr_t>(socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte of sun_path is left out of the copy and stays zero, which ends the path.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool TSocketClient::Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Winsock's send takes its length as an int, so a size_t cannot be passed whole. Pieces of
        // at most 1 MiB fit: 2.5 MiB goes out as 1, 1 and 0.5 MiB when each is taken in full.
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20));
        const int n = send(Native(socket_), bytes.data() + sent, chunk, 0);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool TSocketClient::Readable(std::chrono::milliseconds limit) const {
    WSAPOLLFD p{Native(socket_), POLLRDNORM, 0};
    return WSAPoll(&p, 1, static_cast<INT>(limit.count())) > 0;
}

long TSocketClient::ReceiveByte(char& c) const {
    return recv(Native(socket_), &c, 1, 0);
}

void TSocketClient::Close() {
    // Compared with -1 and not tested for a sign, since a SOCKET is an opaque unsigned value.
    // Resetting it makes a second Close, such as the destructor's, do nothing.
    if (socket_ != -1) {
        closesocket(Native(socket_));
        socket_ = -1;
    }
}
