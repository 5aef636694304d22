/*
 * The POSIX half of the client: each connect closes the former socket and stores the new one in
 * socket_, which sending, polling, receiving and closing then use. The reads do not limit their
 * own wait, so Readable has to come before ReceiveByte.
 */
#include "SocketClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool TSocketClient::ConnectTcp(uint16_t port, const std::string& source) {
    Close();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stored before anything can fail, so that Close or the destructor releases the descriptor
    // even when the connect does not succeed.
    socket_ = fd;
    if (fd >= 0 && !source.empty()) {
        sockaddr_in local{};
        // The local port stays 0, which lets the system choose a free one; only the address is
        // fixed.
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool TSocketClient::ConnectUnix(const std::string& path) {
    Close();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socket_ = fd;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed structure keeps a closing
    // zero.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool TSocketClient::Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            send(static_cast<int>(socket_), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool TSocketClient::Readable(std::chrono::milliseconds limit) const {
    pollfd p{static_cast<int>(socket_), POLLIN, 0};
    // A hang-up or an error also counts as readable, so the following recv can report it.
    return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

long TSocketClient::ReceiveByte(char& c) const {
    return recv(static_cast<int>(socket_), &c, 1, 0);
}

void TSocketClient::Close() {
    if (socket_ >= 0) {
        close(static_cast<int>(socket_));
        socket_ = -1;
    }
}
