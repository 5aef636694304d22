#include "common/StreamSocket.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Accepting, a client that went while it waited in the queue is only a reason to take the next one.
TSocketResult FailureFromErrno(bool Accepting = false) {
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
        return {Accepting ? TSocketOutcome::Retry : TSocketOutcome::Failed, 0, code};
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

std::string SocketErrorText(int Code) {
    return std::system_category().message(Code);
}

namespace {

// A bound (and with a queue, listening) socket; NoSocket with the failure filled in.
TSocketHandle BindListener(int Port, int Queue, TListenFailure& Failure) {
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        Failure = {TListenFailure::TStep::Open, errno, false};
        return NoSocket;
    }
    const auto fail = [&](TListenFailure::TStep step) {
        Failure = {step, errno, errno == EADDRINUSE};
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
    address.sin_port = htons(static_cast<uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(TListenFailure::TStep::Bind);
    }
    if (Queue > 0 && ::listen(handle, Queue) != 0) {
        return fail(TListenFailure::TStep::Listen);
    }
    return handle;
}

} // namespace

TSocketHandle OpenListener(int Port, int Queue, TListenFailure& Failure) {
    const TSocketHandle handle = BindListener(Port, Queue, Failure);
    if (handle != NoSocket && !SetSocketNonBlocking(handle, true)) {
        Failure = {TListenFailure::TStep::Options, errno, false};
        ::close(handle);
        return NoSocket;
    }
    return handle;
}

bool ProbePort(int Port, TListenFailure& Failure) {
    const TSocketHandle handle = BindListener(Port, 0, Failure);
    if (handle == NoSocket) {
        return false;
    }
    ::close(handle);
    return true;
}

int BoundPortOf(TSocketHandle Handle) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(Handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool SetSocketNonBlocking(TSocketHandle Handle, bool NonBlocking) {
    const int flags = ::fcntl(Handle, F_GETFL);
    return flags >= 0 &&
           ::fcntl(Handle, F_SETFL, NonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

TSocketHandle AcceptSocket(TSocketHandle Listener, std::uint32_t& Address, TSocketResult& Result) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    // Linux gives the accepted socket blocking, whatever the listener is.
    const int handle = ::accept4(Listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (handle < 0) {
        Result = FailureFromErrno(true);
        return NoSocket;
    }
    Address = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
    Result = {};
    return handle;
}

TSocketResult ReceiveSome(TSocketHandle Handle, char* Bytes, std::size_t Size, bool NoWait) {
    const ssize_t count = ::recv(Handle, Bytes, Size, NoWait ? MSG_DONTWAIT : 0);
    if (count < 0) {
        return FailureFromErrno();
    }
    return {TSocketOutcome::Done, static_cast<std::size_t>(count), 0};
}

TSocketResult SendSome(TSocketHandle Handle, const char* Bytes, std::size_t Size) {
    const ssize_t count = ::send(Handle, Bytes, Size, MSG_NOSIGNAL);
    if (count < 0) {
        return FailureFromErrno();
    }
    return {TSocketOutcome::Done, static_cast<std::size_t>(count), 0};
}

void ShutdownSending(TSocketHandle Handle) {
    ::shutdown(Handle, SHUT_WR);
}

void ShutdownSocket(TSocketHandle Handle) {
    ::shutdown(Handle, SHUT_RDWR);
}

void CloseSocket(TSocketHandle Handle) {
    ::close(Handle);
}

void StopListening(TSocketHandle Listener) {
    // Wakes poll and accept on the listener; the descriptor stays until its waiter is gone, so that no new
    // file can take its number under that thread.
    ::shutdown(Listener, SHUT_RDWR);
}

void ReleaseListener(TSocketHandle Listener) {
    ::close(Listener);
}
