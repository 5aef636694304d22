#include "common/SocketReadiness.h"
#include "common/StreamSocket.h"
#include "common/Win32Support_win.h"

#include <algorithm>
#include <mutex>

namespace {

SOCKET AsSocket(TSocketHandle handle) {
    return handle < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(handle));
}

// Accepting, a client that went while it waited in the queue is only a reason to take the next one.
TSocketResult LastFailure(bool accepting = false) {
    const int code = WSAGetLastError();
    switch (code) {
    case WSAEWOULDBLOCK:
        return {TSocketOutcome::WouldBlock, 0, code};
    case WSAEINTR:
        return {TSocketOutcome::Retry, 0, code};
    case WSAECONNABORTED:
    case WSAECONNRESET:
        return {accepting ? TSocketOutcome::Retry : TSocketOutcome::Failed, 0, code};
    case WSAEMFILE:
    case WSAENOBUFS:
        return {TSocketOutcome::OutOfFiles, 0, code};
    default:
        return {TSocketOutcome::Failed, 0, code};
    }
}

// Without an accept wait, how long one readiness wait lasts before the caller looks at its own state again:
// closing the listener may not end a wait on every Windows.
constexpr std::chrono::milliseconds UnboundedAcceptSlice{1000};

bool Readable(SOCKET socket) {
    WSAPOLLFD state{socket, POLLRDNORM, 0};
    return WSAPoll(&state, 1, 0) != 0; // an error is left to the receive, which reports it
}

} // namespace

void StartSockets() {
    // Winsock needs one start per process before any socket; it is never cleaned up, as sockets may live
    // until the process ends.
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string SocketErrorText(int code) {
    return SystemMessage(static_cast<DWORD>(code)) + " (" + std::to_string(code) + ")";
}

namespace {

// A bound (and with a queue, listening) socket; NoSocket with the failure filled in.
TSocketHandle BindListener(int port, int queue, TListenFailure& failure) {
    StartSockets();
    const SOCKET socket =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        failure = {TListenFailure::TStep::Open, WSAGetLastError(), false};
        return NoSocket;
    }
    const auto fail = [&](TListenFailure::TStep step) {
        const int code = WSAGetLastError();
        failure = {step, code, code == WSAEADDRINUSE || code == WSAEACCES};
        closesocket(socket);
        return NoSocket;
    };
    // SO_REUSEADDR would let this socket take a port that another one listens on; without it Windows binds
    // over connections left in TIME_WAIT all the same, and refuses a port in use.
    const BOOL exclusive = TRUE;
    if (setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
        return fail(TListenFailure::TStep::Options);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(TListenFailure::TStep::Bind);
    }
    if (queue > 0 && listen(socket, queue) != 0) {
        return fail(TListenFailure::TStep::Listen);
    }
    return static_cast<TSocketHandle>(socket);
}

} // namespace

TSocketHandle OpenListener(int port, int queue, std::chrono::milliseconds acceptWait,
                           TListenFailure& failure) {
    const TSocketHandle handle = BindListener(port, queue, failure);
    if (handle == NoSocket) {
        return handle;
    }
    // Winsock's accept heeds no receive timeout, and closing the listener does not surely end it:
    // AcceptSocket waits for readiness instead, for the wait the socket keeps as its receive timeout, then
    // accepts without blocking, as another thread may have taken the client.
    const DWORD wait = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
        acceptWait.count() > 0 ? acceptWait.count() : UnboundedAcceptSlice.count(), 1, MAXDWORD));
    if (!SetSocketNonBlocking(handle, true) ||
        setsockopt(AsSocket(handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                   sizeof wait) != 0) {
        failure = {TListenFailure::TStep::Options, WSAGetLastError(), false};
        closesocket(AsSocket(handle));
        return NoSocket;
    }
    return handle;
}

bool ProbePort(int port, TListenFailure& failure) {
    const TSocketHandle handle = BindListener(port, 0, failure);
    if (handle == NoSocket) {
        return false;
    }
    closesocket(AsSocket(handle));
    return true;
}

int BoundPortOf(TSocketHandle handle) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(AsSocket(handle), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool SetSocketNonBlocking(TSocketHandle handle, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ioctlsocket(AsSocket(handle), FIONBIO, &mode) == 0;
}

TSocketHandle AcceptSocket(TSocketHandle listener, std::uint32_t& address, TSocketResult& result) {
    DWORD wait = 0;
    int waitLength = sizeof wait;
    if (getsockopt(AsSocket(listener), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&wait),
                   &waitLength) != 0) {
        result = {TSocketOutcome::Failed, 0, WSAGetLastError()}; // closed by StopListening
        return NoSocket;
    }
    const TResult<TSocketWait> ready = WaitForSocket(listener, false, std::chrono::milliseconds(wait));
    if (!ready) {
        result = {TSocketOutcome::Failed, 0, WSAGetLastError()};
        return NoSocket;
    }
    if (ready.Value() == TSocketWait::TimedOut) {
        result = {TSocketOutcome::WouldBlock, 0, WSAEWOULDBLOCK};
        return NoSocket;
    }
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    const SOCKET accepted = accept(AsSocket(listener), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (accepted == INVALID_SOCKET) {
        result = LastFailure(true);
        if (result.Outcome == TSocketOutcome::WouldBlock) {
            result.Outcome = TSocketOutcome::Retry; // another thread woken by the same client took it
        }
        return NoSocket;
    }
    // The accepted socket inherits the listener's non-blocking mode and the receive timeout that holds its
    // accept wait (a timed-out receive leaves a Winsock socket unusable), and a child process the handle.
    u_long blocking = 0;
    const DWORD noTimeout = 0;
    if (ioctlsocket(accepted, FIONBIO, &blocking) != 0 ||
        setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&noTimeout),
                   sizeof noTimeout) != 0 ||
        !SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0)) {
        result = LastFailure();
        if (result.Outcome != TSocketOutcome::OutOfFiles) {
            result = {TSocketOutcome::Retry, 0, result.Code};
        }
        closesocket(accepted);
        return NoSocket;
    }
    address = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
    result = {};
    return static_cast<TSocketHandle>(accepted);
}

TSocketResult ReceiveSome(TSocketHandle handle, char* bytes, std::size_t size, bool noWait) {
    const SOCKET socket = AsSocket(handle);
    // Winsock has no per-call non-blocking receive; only the socket's own thread reads, so nothing can take
    // the bytes between the check and the receive.
    if (noWait && !Readable(socket)) {
        return {TSocketOutcome::WouldBlock, 0, WSAEWOULDBLOCK};
    }
    const int count = recv(socket, bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (count == SOCKET_ERROR) {
        return LastFailure();
    }
    return {TSocketOutcome::Done, static_cast<std::size_t>(count), 0};
}

TSocketResult SendSome(TSocketHandle handle, const char* bytes, std::size_t size) {
    // Windows raises no signal for a vanished peer: the send fails (WSAECONNRESET).
    const int count =
        send(AsSocket(handle), bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (count == SOCKET_ERROR) {
        return LastFailure();
    }
    return {TSocketOutcome::Done, static_cast<std::size_t>(count), 0};
}

void ShutdownSending(TSocketHandle handle) {
    shutdown(AsSocket(handle), SD_SEND);
}

void ShutdownSocket(TSocketHandle handle) {
    // A shutdown alone does not end a receive blocked in another thread on Windows: its I/O is cancelled
    // too, and the receive tried again finds the socket shut.
    shutdown(AsSocket(handle), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(AsSocket(handle)), nullptr);
}

void CloseSocket(TSocketHandle handle) {
    closesocket(AsSocket(handle));
}

void StopListening(TSocketHandle listener) {
    // A shutdown wakes nobody on a Winsock listener; closing it ends the wait (WSAPoll and accept return).
    closesocket(AsSocket(listener));
}

void ReleaseListener(TSocketHandle) {
    // Closed already by StopListening.
}
