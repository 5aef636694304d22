#include "host/TcpConnectionUnit.h"

#include <algorithm>
#include <array>
#include <asio/write.hpp>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

TTcpConnection::TTcpConnection(asio::ip::tcp::socket socket, TDrainLimits drainLimits)
    : socket_(std::move(socket)), drainLimits_(drainLimits),
      lastReceived_(TClock::now().time_since_epoch().count()) {}

TTcpConnection::~TTcpConnection() {
    Close();
}

std::string TTcpConnection::ReadRequest() {
    std::string request;
    std::array<char, 4096> chunk;
    for (;;) {
        // Never ask for more than one byte past the limit, so nothing beyond it is read.
        const std::size_t room = MaxRequestLength + 1 - request.size();
        asio::error_code error;
        const std::size_t count =
            socket_.read_some(asio::buffer(chunk.data(), std::min(chunk.size(), room)), error);
        if (error == asio::error::eof) {
            throw ESocketError("Connection closed gracefully.");
        }
        if (error) {
            throw ESocketError(error.message());
        }
        lastReceived_ = TClock::now().time_since_epoch().count();
        const std::string_view received(chunk.data(), count);
        const std::size_t zero = received.find('\0');
        if (zero != std::string_view::npos) {
            std::lock_guard lock(stateMutex_);
            if (aborted_) {
                throw ESocketError("The connection was closed by the server.");
            }
            requestComplete_ = true;
            request.append(received.substr(0, zero));
            return request;
        }
        request.append(received);
        if (request.size() > MaxRequestLength) {
            throw ESocketError("The request is longer than " + std::to_string(MaxRequestLength) + " bytes.");
        }
    }
}

void TTcpConnection::WriteBytes(std::string_view bytes) {
    asio::error_code error;
    // Asio sends with MSG_NOSIGNAL, so a vanished peer is an error code here and not a signal.
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error);
    if (error) {
        throw ESocketError(error.message());
    }
}

void TTcpConnection::Close() noexcept {
    bool graceful = false;
    {
        std::lock_guard lock(stateMutex_);
        if (!open_) {
            return;
        }
        graceful = !shutDown_;
    }
    asio::error_code ignored;
    if (graceful) {
        // Closing with unread input sends a reset, which can destroy the answer still in the peer's buffer.
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        DiscardInput();
    }
    std::lock_guard lock(stateMutex_);
    socket_.close(ignored);
    open_ = false;
}

void TTcpConnection::Abort() noexcept {
    std::lock_guard lock(stateMutex_);
    if (!open_ || aborted_) {
        return;
    }
    aborted_ = true;
    // A run under way keeps its connection, so its answer still goes out.
    if (!inRun_) {
        ShutdownLocked();
    }
}

bool TTcpConnection::CloseIfIdle(TClock::time_point Since) noexcept {
    std::lock_guard lock(stateMutex_);
    if (!open_ || aborted_ || requestComplete_ || LastReceived() > Since) {
        return false;
    }
    aborted_ = true;
    ShutdownLocked();
    return true;
}

bool TTcpConnection::Stopping() const {
    std::lock_guard lock(stateMutex_);
    return aborted_;
}

bool TTcpConnection::BeginRun() {
    std::lock_guard lock(stateMutex_);
    if (aborted_) {
        return false;
    }
    inRun_ = true;
    return true;
}

bool TTcpConnection::Connected() const {
    std::lock_guard lock(stateMutex_);
    return open_ && !aborted_;
}

TTcpConnection::TClock::time_point TTcpConnection::LastReceived() const {
    return TClock::time_point(TClock::duration(lastReceived_.load()));
}

bool TTcpConnection::RequestComplete() const {
    std::lock_guard lock(stateMutex_);
    return requestComplete_;
}

void TTcpConnection::ShutdownLocked() noexcept {
    // Only asks the kernel to end both directions; the handle stays with the owning thread, which closes it.
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    shutDown_ = true;
}

void TTcpConnection::DiscardInput() noexcept {
    const int handle = socket_.native_handle();
    const auto deadline = std::chrono::steady_clock::now() + drainLimits_.Time;
    std::size_t discarded = 0;
    std::array<char, 4096> buffer;
    while (discarded < drainLimits_.Bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd wanted{handle, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        const ssize_t count = ::recv(handle, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count > 0) {
            discarded += static_cast<std::size_t>(count);
        } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return; // the peer has closed its side, or the connection is gone
        }
    }
}
