#include "host/TcpConnectionUnit.h"

#include "common/Platform.h"

#include <algorithm>
#include <array>

TTcpConnection::TTcpConnection(TSocketHandle handle, TDrainLimits drainLimits)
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
        const TSocketResult received =
            ReceiveSome(handle_, chunk.data(), std::min(chunk.size(), room), false);
        if (received.Outcome == TSocketOutcome::Retry) {
            continue;
        }
        if (received.Outcome != TSocketOutcome::Done) {
            throw ESocketError(SocketErrorText(received.Code));
        }
        if (received.Count == 0) {
            throw ESocketError("Connection closed gracefully.");
        }
        const std::size_t count = received.Count;
        lastReceived_ = TClock::now().time_since_epoch().count();
        const std::string_view bytes(chunk.data(), count);
        const std::size_t zero = bytes.find('\0');
        if (zero != std::string_view::npos) {
            std::lock_guard lock(stateMutex_);
            if (aborted_) {
                throw ESocketError("The connection was closed by the server.");
            }
            requestComplete_ = true;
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
    while (!bytes.empty()) {
        // A vanished peer is an error here and not a signal.
        const TSocketResult sent = SendSome(handle_, bytes.data(), bytes.size());
        if (sent.Outcome == TSocketOutcome::Retry) {
            continue;
        }
        if (sent.Outcome != TSocketOutcome::Done) {
            throw ESocketError(SocketErrorText(sent.Code));
        }
        bytes.remove_prefix(sent.Count);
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
        if (lingering_) {
            return false;
        }
        graceful = !shutDown_;
    }
    if (graceful) {
        // Closing with unread input sends a reset, which can destroy the answer still in the peer's buffer.
        ShutdownSending(handle_);
        drainDeadline_ = TClock::now() + drainLimits_.Time;
        if (!DiscardInput(false)) {
            lingering_ = true;
            return false;
        }
    }
    CloseHandle();
    return true;
}

bool TTcpConnection::FinishClose(TFinish how) noexcept {
    if (!lingering_) {
        return CloseOrLinger() || FinishClose(how);
    }
    if (!DiscardInput(how == TFinish::Wait) && how == TFinish::Poll && TClock::now() < drainDeadline_ &&
        discarded_ < drainLimits_.Bytes) {
        return false;
    }
    lingering_ = false;
    CloseHandle();
    return true;
}

void TTcpConnection::CloseHandle() noexcept {
    std::lock_guard lock(stateMutex_);
    CloseSocket(handle_);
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

bool TTcpConnection::CloseIfIdle(TClock::time_point since) noexcept {
    std::lock_guard lock(stateMutex_);
    if (!open_ || aborted_ || requestComplete_ || LastReceived() > since) {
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
    ShutdownSocket(handle_);
    shutDown_ = true;
}

bool TTcpConnection::DiscardInput(bool wait) noexcept {
    std::array<char, 4096> buffer;
    while (discarded_ < drainLimits_.Bytes) {
        const TSocketResult received = ReceiveSome(handle_, buffer.data(), buffer.size(), true);
        if (received.Outcome == TSocketOutcome::Done && received.Count > 0) {
            discarded_ += received.Count;
            continue;
        }
        if (received.Outcome == TSocketOutcome::Retry) {
            continue;
        }
        if (received.Outcome != TSocketOutcome::WouldBlock) {
            return true; // the peer has closed its side, or the connection is gone (reset)
        }
        if (!wait) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(drainDeadline_ - TClock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (const TResult<TSocketWait> ready = WaitForSocket(handle_, false, left);
            !ready || ready.Value() != TSocketWait::Ready) {
            return false;
        }
    }
    return false;
}
