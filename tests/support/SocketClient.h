#pragma once

#include "TestPorts.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// A blocking client socket for tests; every wait is bounded so a broken server fails the test, not hangs it.
// The system's calls are in SocketClient_unix.cpp / SocketClient_win.cpp.
class TSocketClient {
public:
    TSocketClient() = default;
    ~TSocketClient() { Close(); }
    TSocketClient(const TSocketClient&) = delete;
    TSocketClient& operator=(const TSocketClient&) = delete;

    // source: the local address to connect from (any 127.x.y.z reaches the loopback), or empty.
    bool ConnectTcp(uint16_t port, const std::string& source = {});
    bool ConnectUnix(const std::string& path);

    bool Send(const std::string& bytes);

    // Reads until the terminator (kept in the result) or the end of the stream; nullopt on a timeout.
    std::optional<std::string> ReceiveUntil(char terminator, std::chrono::milliseconds limit);

    // True when the server closed the connection within the limit.
    bool ClosedByPeer(std::chrono::milliseconds limit) {
        const auto rest = ReceiveUntil('\0', limit);
        return rest.has_value() && rest->empty();
    }

    void Close();

private:
    // True when a byte or the end of the stream can be read within the limit.
    bool Readable(std::chrono::milliseconds limit) const;
    // One byte into c: 1, or 0 at the end of the stream, or below 0 on a failure.
    long ReceiveByte(char& c) const;

    // A descriptor, or a Winsock SOCKET; -1 when none is open.
    std::intptr_t socket_ = -1;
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
