#pragma once

#include "requests/ConnectionUnit.h"

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

// A failure of the listener or of one of its connections; the message is the one shown to the operator.
class ESocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds of the input discarded at close, so a client that keeps sending cannot hold the thread.
struct TTcpDrainLimits {
    std::size_t Bytes = 64 * 1024;
    std::chrono::milliseconds Time{2000};
};

// One accepted client connection, used by its own thread; only Abort may be called from another thread.
class TTcpConnection : public TConnection {
public:
    static constexpr std::size_t MaxRequestLength = 16384;

    using TDrainLimits = TTcpDrainLimits;

    explicit TTcpConnection(asio::ip::tcp::socket socket, TDrainLimits drainLimits = {});
    ~TTcpConnection() override;

    // The bytes before the first zero byte, which is consumed. Waits without a time limit; raises
    // ESocketError when the peer closes first or more than MaxRequestLength bytes come without a zero byte.
    std::string ReadRequest();

    // Writes the whole block; raises ESocketError when the peer has gone (never a SIGPIPE).
    void WriteBytes(std::string_view bytes) override;

    // Sends what is written, then closes so that the peer receives it all, even with input left unread.
    // Safe to call more than once; never raises.
    void Close() noexcept;

    // From any thread: makes blocked reads and writes of the owning thread return at once.
    void Abort() noexcept;

    bool Connected() const;

private:
    void DiscardInput() noexcept;

    asio::ip::tcp::socket socket_;
    const TDrainLimits drainLimits_;
    mutable std::mutex stateMutex_; // guards open_ and aborted_, so Abort never touches a closed handle
    bool open_ = true;
    bool aborted_ = false;
};
