#pragma once

#include "DoorlockFakes.h"
#include "encoder/BaseDoorlockUnit.h"
#include "WaitUntil.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Safety net for every wait in these tests; a passing run never comes near it.
inline constexpr std::chrono::seconds SafetyLimit{10};

// How the server ended what it sent.
enum class TEnd { Closed, Reset, TimedOut };

struct TReply {
    std::string Bytes;
    TEnd End = TEnd::TimedOut;
};

// A plain blocking client on 127.0.0.1, so the tests see exactly what goes over the wire.
class TTestClient {
public:
    explicit TTestClient(int port) {
        handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (handle_ < 0) {
            throw std::runtime_error("socket failed");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const std::string reason = std::strerror(errno);
            ::close(handle_);
            throw std::runtime_error("connect failed: " + reason);
        }
    }
    ~TTestClient() {
        if (handle_ >= 0) {
            ::close(handle_);
        }
    }
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    void Send(std::string_view bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t count = ::send(handle_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count < 0) {
                throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
            }
            sent += static_cast<size_t>(count);
        }
    }

    // Tells the server that nothing more comes, as a client does that has sent its whole request.
    void ShutdownSend() { ::shutdown(handle_, SHUT_WR); }

    // Closes with a reset, as a client does that crashes or is killed.
    void CloseWithReset() {
        linger abort{1, 0};
        ::setsockopt(handle_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(handle_);
        handle_ = -1;
    }

    // Everything the server sends until it closes the connection.
    TReply ReceiveUntilClosed() {
        TReply reply;
        const auto deadline = std::chrono::steady_clock::now() + SafetyLimit;
        char chunk[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wanted{handle_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) {
                reply.End = TEnd::TimedOut;
                return reply;
            }
            const ssize_t count = ::recv(handle_, chunk, sizeof chunk, 0);
            if (count > 0) {
                reply.Bytes.append(chunk, static_cast<size_t>(count));
            } else {
                reply.End = count == 0 ? TEnd::Closed : TEnd::Reset;
                return reply;
            }
        }
    }

private:
    int handle_ = -1;
};

inline const char* EndName(TEnd end) {
    switch (end) {
    case TEnd::Closed:
        return "closed";
    case TEnd::Reset:
        return "reset";
    case TEnd::TimedOut:
        return "timed out";
    }
    return "?";
}
