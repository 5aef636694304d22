#pragma once

#include "TestPorts.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A blocking client socket for tests; every wait is bounded so a broken server fails the test, not hangs it.
class TSocketClient {
public:
    TSocketClient() = default;
    ~TSocketClient() { Close(); }
    TSocketClient(const TSocketClient&) = delete;
    TSocketClient& operator=(const TSocketClient&) = delete;

    // source: the local address to connect from (any 127.x.y.z reaches the loopback), or empty.
    bool ConnectTcp(uint16_t port, const std::string& source = {}) {
        Close();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && !source.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
                bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                return false;
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool ConnectUnix(const std::string& path) {
        Close();
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until the terminator (kept in the result) or the end of the stream; nullopt on a timeout.
    std::optional<std::string> ReceiveUntil(char terminator, std::chrono::milliseconds limit) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char c;
            const ssize_t n = recv(fd_, &c, 1, 0);
            if (n <= 0) {
                return received;
            }
            received += c;
            if (c == terminator) {
                return received;
            }
        }
    }

    // True when the server closed the connection within the limit.
    bool ClosedByPeer(std::chrono::milliseconds limit) {
        const auto rest = ReceiveUntil('\0', limit);
        return rest.has_value() && rest->empty();
    }

    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// One request, one answer: the bytes up to and including the zero byte, or what came before the close.
inline std::optional<std::string> Exchange(uint16_t port, const std::string& request,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20),
                                           const std::string& source = {}) {
    TSocketClient client;
    if (!client.ConnectTcp(port, source) || !client.Send(request)) {
        return std::nullopt;
    }
    return client.ReceiveUntil('\0', limit);
}
