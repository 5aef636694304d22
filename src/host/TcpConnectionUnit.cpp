/*
 * Carries one client exchange over a socket: ReadRequest collects the request, WriteBytes sends
 * the answer, and closing ends the sending side, drains leftover input and releases the handle.
 * Other threads step in through Abort and CloseIfIdle, which only shut the socket down; that wakes
 * the owner's blocked calls, and the owner then closes it. The state flags change under
 * stateMutex_, while the drain's fields need no lock because the owning thread alone uses them.
 */
#include "host/TcpConnectionUnit.h"

#include "common/Platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Call it directly after the failed call, before anything else can overwrite errno.
std::string LastErrorText() {
    return std::system_category().message(errno);
}

} // namespace

TTcpConnection::TTcpConnection(int handle, TDrainLimits drainLimits)
    : handle_(handle), drainLimits_(drainLimits), lastReceived_(TClock::now().time_since_epoch().count()) {}

TTcpConnection::~TTcpConnection() {
    Close();
}

std::string TTcpConnection::ReadRequest() {
    std::string request;
    std::array<char, 4096> chunk;
    for (;;) {
        // Never ask for more than one byte past the limit, so nothing beyond it is read.
        const std::size_t room = MaxRequestLength + 1 - request.size();
        // With 16384 bytes held, room is 1: a zero byte there completes a request of full length,
        // any other byte makes 16385 and is refused. Room never reaches 0, which recv would answer
        // with 0, as if the peer had closed.
        const ssize_t received = ::recv(handle_, chunk.data(), std::min(chunk.size(), room), 0);
        if (received == 0) {
            throw ESocketError("Connection closed gracefully.");
        }
        if (received < 0) {
            // A receive timeout the socket inherited from the listener (its threads' keep) only wakes the
            // wait.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            throw ESocketError(LastErrorText());
        }
        const auto count = static_cast<std::size_t>(received);
        lastReceived_ = TClock::now().time_since_epoch().count();
        const std::string_view bytes(chunk.data(), count);
        const std::size_t zero = bytes.find('\0');
        if (zero != std::string_view::npos) {
            std::lock_guard lock(stateMutex_);
            // CloseIfIdle decides under the same lock: either the request is marked complete first
            // and the connection stays, or it was ended first and the request is dropped.
            if (aborted_) {
                throw ESocketError("The connection was closed by the server.");
            }
            requestComplete_ = true;
            // Bytes behind the zero byte in this chunk are dropped: "AB\0CD" gives "AB".
            request.append(bytes.substr(0, zero));
            return request;
        }
        request.append(bytes);
        if (request.size() > MaxRequestLength) {
            throw ESocketError("The request is longer than " + std::to_string(MaxRequestLength) + " bytes.");
        }
    }
}

void TTcpConnection::WriteBytes(std::string_view bytes) {
    // send may take only part of the block: if 4 of 10 bytes go out, the next round sends the
    // other 6.
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a vanished peer is an error here and not a signal.
        const ssize_t sent = ::send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ESocketError(LastErrorText());
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void TTcpConnection::Close() noexcept {
    if (!CloseOrLinger()) {
        FinishClose(TFinish::Wait);
    }
}

bool TTcpConnection::CloseOrLinger() noexcept {
    bool graceful = false;
    {
        std::lock_guard lock(stateMutex_);
        if (!open_) {
            return true;
        }
        // A repeated call leaves the running drain alone, so its deadline is not pushed back.
        if (lingering_) {
            return false;
        }
        // Once another thread has shut both directions, the drain is skipped and the handle closed
        // directly.
        graceful = !shutDown_;
    }
    if (graceful) {
        // Closing with unread input sends a reset, which can destroy the answer still in the peer's buffer.
        ::shutdown(handle_, SHUT_WR);
        drainDeadline_ = TClock::now() + drainLimits_.Time;
        // Also false when the byte limit is used up; the connection then lingers until the next
        // FinishClose, which closes it in whatever mode.
        if (!DiscardInput(false)) {
            lingering_ = true;
            return false;
        }
    }
    CloseHandle();
    return true;
}

bool TTcpConnection::FinishClose(TFinish How) noexcept {
    if (!lingering_) {
        // Recurses once at most, since CloseOrLinger returns false only with lingering_ set.
        return CloseOrLinger() || FinishClose(How);
    }
    // Only Poll can leave the connection open. With the default limits, a poll after 1 second with
    // 10000 bytes discarded returns false; one after 2 seconds closes.
    if (!DiscardInput(How == TFinish::Wait) && How == TFinish::Poll && TClock::now() < drainDeadline_ &&
        discarded_ < drainLimits_.Bytes) {
        return false;
    }
    lingering_ = false;
    CloseHandle();
    return true;
}

void TTcpConnection::CloseHandle() noexcept {
    // Closing and clearing open_ share one lock; between them, Abort could shut a descriptor
    // number already given to another connection.
    std::lock_guard lock(stateMutex_);
    ::close(handle_);
    open_ = false;
}

void TTcpConnection::Abort() noexcept {
    std::lock_guard lock(stateMutex_);
    if (!open_ || aborted_) {
        return;
    }
    // Set even during a run, so Stopping reports the stop to the code that is running.
    aborted_ = true;
    // A run under way keeps its connection, so its answer still goes out.
    if (!inRun_) {
        ShutdownLocked();
    }
}

bool TTcpConnection::CloseIfIdle(TClock::time_point Since) noexcept {
    std::lock_guard lock(stateMutex_);
    // Checked again under the lock, because bytes or the whole request may have arrived since the
    // caller chose this connection. Bytes received exactly at Since still count as idle.
    if (!open_ || aborted_ || requestComplete_ || LastReceived() > Since) {
        return false;
    }
    aborted_ = true;
    ShutdownLocked();
    return true;
}

bool TTcpConnection::ClientGone() const {
    return PeerHasClosed(handle_);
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
    // Never cleared, so an Abort after the run but before the answer is written leaves the socket
    // open too.
    inRun_ = true;
    return true;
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
    ::shutdown(handle_, SHUT_RDWR);
    shutDown_ = true;
}

bool TTcpConnection::DiscardInput(bool Wait) noexcept {
    std::array<char, 4096> buffer;
    // The count carries over between calls, so repeated polls share one allowance; the last read
    // may exceed it by up to 4095 bytes.
    while (discarded_ < drainLimits_.Bytes) {
        const ssize_t count = ::recv(handle_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count > 0) {
            discarded_ += static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return true; // the peer has closed its side, or the connection is gone
        }
        if (errno == EINTR) {
            continue;
        }
        if (!Wait) {
            return false;
        }
        // Measured against the fixed deadline, so a client that trickles bytes gains no time; less
        // than a millisecond left rounds down to 0 and ends the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(drainDeadline_ - TClock::now());
        if (left.count() <= 0 || WaitForSocket(handle_, false, left) != TSocketWait::Ready) {
            return false;
        }
    }
    return false;
}
