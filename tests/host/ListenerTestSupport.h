#pragma once

#include "common/SocketReadiness.h"
#include "DoorlockFakes.h"
#include "encoder/BaseDoorlockUnit.h"
#include "WaitUntil.h"

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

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
    explicit TTestClient(int port) : socket_(io_) {
        asio::error_code error;
        socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, error);
        if (error) {
            throw std::runtime_error("connect failed: " + error.message());
        }
    }
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    void Send(std::string_view bytes) {
        // Raises for a connection the server has reset; never a signal.
        asio::error_code error;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error);
        if (error) {
            throw std::runtime_error("send failed: " + error.message());
        }
    }

    // Tells the server that nothing more comes, as a client does that has sent its whole request.
    void ShutdownSend() {
        asio::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    }

    // Closes with a reset, as a client does that crashes or is killed.
    void CloseWithReset() {
        asio::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
    }

    // Everything the server sends until it closes the connection.
    TReply ReceiveUntilClosed() {
        TReply reply;
        const auto deadline = std::chrono::steady_clock::now() + SafetyLimit;
        char chunk[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const TResult<TSocketWait> ready =
                left.count() <= 0 ? TSocketWait::TimedOut
                                  : WaitForSocket(static_cast<int>(socket_.native_handle()), false, left);
            if (!ready || ready.Value() != TSocketWait::Ready) {
                reply.End = TEnd::TimedOut;
                return reply;
            }
            asio::error_code error;
            const std::size_t count = socket_.read_some(asio::buffer(chunk), error);
            if (!error) {
                reply.Bytes.append(chunk, count);
            } else {
                reply.End = error == asio::error::eof ? TEnd::Closed : TEnd::Reset;
                return reply;
            }
        }
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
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
