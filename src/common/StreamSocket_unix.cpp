#include "common/StreamSocket.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

namespace {

// Accepting, a client that went while it waited in the queue is only a reason to take the next one.
TSocketResult FailureFromErrno(bool accepting = false) {
    const int code = errno;
    switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return {TSocketOutcome::WouldBlock, 0, code};
    case EINTR:
        return {TSocketOutcome::Retry, 0, code};
    case ECONNABORTED:
    case EPROTO:
        return {accepting ? TSocketOutcome::Retry : TSocketOutcome::Failed, 0, code};
    case EMFILE:
    case ENFILE:
        return {TSocketOutcome::OutOfFiles, 0, code};
    default:
        return {TSocketOutcome::Failed, 0, code};
    }
}

} // namespace

void StartSockets() {
    // A write to a vanished peer is refused per call (MSG_NOSIGNAL); nothing is set for the process.
}

std::string SocketErrorText(int code) {
    return std::system_category().message(code);
}

namespace {

// A bound (and with a queue, listening) socket; NoSocket with the failure filled in.
TSocketHandle BindListener(int port, int queue, TListenFailure& failure) {
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        failure = {TListenFailure::TStep::Open, errno, false};
        return NoSocket;
    }
    const auto fail = [&](TListenFailure::TStep step) {
        failure = {step, errno, errno == EADDRINUSE};
        ::close(handle);
        return NoSocket;
    };
    // Connections left in TIME_WAIT must not block a restart; a port another socket listens on still
    // fails to bind.
    const int on = 1;
    if (::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return fail(TListenFailure::TStep::Options);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(TListenFailure::TStep::Bind);
    }
    if (queue > 0 && ::listen(handle, queue) != 0) {
        return fail(TListenFailure::TStep::Listen);
    }
    return handle;
}

} // namespace

TSocketHandle OpenListener(int port, int queue, std::chrono::milliseconds acceptWait,
                           TListenFailure& failure) {
    const TSocketHandle handle = BindListener(port, queue, failure);
    if (handle == NoSocket || acceptWait.count() <= 0) {
        return handle;
    }
    // A blocking accept bounded by the receive timeout: one call per client, and the kernel wakes one waiting
    // thread per client where a readiness wait would wake them all.
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(acceptWait.count() / 1000);
    wait.tv_usec = static_cast<suseconds_t>(acceptWait.count() % 1000 * 1000);
    if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        failure = {TListenFailure::TStep::Options, errno, false};
        ::close(handle);
        return NoSocket;
    }
    return handle;
}

bool ProbePort(int port, TListenFailure& failure) {
    const TSocketHandle handle = BindListener(port, 0, failure);
    if (handle == NoSocket) {
        return false;
    }
    ::close(handle);
    return true;
}

int BoundPortOf(TSocketHandle handle) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool SetSocketNonBlocking(TSocketHandle handle, bool nonBlocking) {
    const int flags = ::fcntl(handle, F_GETFL);
    return flags >= 0 &&
           ::fcntl(handle, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

TSocketHandle AcceptSocket(TSocketHandle listener, std::uint32_t& address, TSocketResult& result) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    // Waits up to the listener's receive timeout; a shut listener (StopListening) fails with EINVAL.
    const int handle = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (handle < 0) {
        result = FailureFromErrno(true);
        return NoSocket;
    }
    address = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
    result = {};
    return handle;
}

TSocketResult ReceiveSome(TSocketHandle handle, char* bytes, std::size_t size, bool noWait) {
    for (;;) {
        const ssize_t count = ::recv(handle, bytes, size, noWait ? MSG_DONTWAIT : 0);
        if (count >= 0) {
            return {TSocketOutcome::Done, static_cast<std::size_t>(count), 0};
        }
        // An accepted socket keeps its listener's accept wait as its receive timeout (clearing it would cost
        // a call per client): a wait for bytes that ends there only waits again.
        if (noWait || errno != EAGAIN) {
            return FailureFromErrno();
        }
    }
}

TSocketResult SendSome(TSocketHandle handle, const char* bytes, std::size_t size) {
    const ssize_t count = ::send(handle, bytes, size, MSG_NOSIGNAL);
    if (count < 0) {
        return FailureFromErrno();
    }
    return {TSocketOutcome::Done, static_cast<std::size_t>(count), 0};
}

void ShutdownSending(TSocketHandle handle) {
    ::shutdown(handle, SHUT_WR);
}

void ShutdownSocket(TSocketHandle handle) {
    ::shutdown(handle, SHUT_RDWR);
}

void CloseSocket(TSocketHandle handle) {
    ::close(handle);
}

void StopListening(TSocketHandle listener) {
    // Wakes every accept on the listener; the descriptor stays until its waiters are gone, so that no new
    // file can take its number under them.
    ::shutdown(listener, SHUT_RDWR);
}

void ReleaseListener(TSocketHandle listener) {
    ::close(listener);
}
