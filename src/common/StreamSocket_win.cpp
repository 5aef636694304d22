#include "common/SocketReadiness.h"
#include "common/StreamSocket.h"
#include "common/Win32Support_win.h"

#include <algorithm>
#include <mutex>

namespace {

SOCKET AsSocket(TSocketHandle Handle) {
    return Handle < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(Handle));
}

// Accepting, a client that went while it waited in the queue is only a reason to take the next one.
TSocketResult LastFailure(bool Accepting = false) {
    const int code = WSAGetLastError();
    switch (code) {
    case WSAEWOULDBLOCK:
        return {TSocketOutcome::WouldBlock, 0, code};
    case WSAEINTR:
        return {TSocketOutcome::Retry, 0, code};
    case WSAECONNABORTED:
    case WSAECONNRESET:
        return {Accepting ? TSocketOutcome::Retry : TSocketOutcome::Failed, 0, code};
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

bool Readable(SOCKET Socket) {
    WSAPOLLFD state{Socket, POLLRDNORM, 0};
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

std::string SocketErrorText(int Code) {
    return SystemMessage(static_cast<DWORD>(Code)) + " (" + std::to_string(Code) + ")";
}

namespace {

// A bound (and with a queue, listening) socket; NoSocket with the failure filled in.
TSocketHandle BindListener(int Port, int Queue, TListenFailure& Failure) {
    StartSockets();
    const SOCKET socket =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        Failure = {TListenFailure::TStep::Open, WSAGetLastError(), false};
        return NoSocket;
    }
    const auto fail = [&](TListenFailure::TStep step) {
        const int code = WSAGetLastError();
        Failure = {step, code, code == WSAEADDRINUSE || code == WSAEACCES};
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
    address.sin_port = htons(static_cast<u_short>(Port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(TListenFailure::TStep::Bind);
    }
    if (Queue > 0 && listen(socket, Queue) != 0) {
        return fail(TListenFailure::TStep::Listen);
    }
    return static_cast<TSocketHandle>(socket);
}

} // namespace

TSocketHandle OpenListener(int Port, int Queue, std::chrono::milliseconds AcceptWait,
                           TListenFailure& Failure) {
    const TSocketHandle handle = BindListener(Port, Queue, Failure);
    if (handle == NoSocket) {
        return handle;
    }
    // Winsock's accept heeds no receive timeout, and closing the listener does not surely end it:
    // AcceptSocket waits for readiness instead, for the wait the socket keeps as its receive timeout, then
    // accepts without blocking, as another thread may have taken the client.
    const DWORD wait = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
        AcceptWait.count() > 0 ? AcceptWait.count() : UnboundedAcceptSlice.count(), 1, MAXDWORD));
    if (!SetSocketNonBlocking(handle, true) ||
        setsockopt(AsSocket(handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                   sizeof wait) != 0) {
        Failure = {TListenFailure::TStep::Options, WSAGetLastError(), false};
        closesocket(AsSocket(handle));
        return NoSocket;
    }
    return handle;
}

bool ProbePort(int Port, TListenFailure& Failure) {
    const TSocketHandle handle = BindListener(Port, 0, Failure);
    if (handle == NoSocket) {
        return false;
    }
    closesocket(AsSocket(handle));
    return true;
}

int BoundPortOf(TSocketHandle Handle) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(AsSocket(Handle), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool SetSocketNonBlocking(TSocketHandle Handle, bool NonBlocking) {
    u_long mode = NonBlocking ? 1 : 0;
    return ioctlsocket(AsSocket(Handle), FIONBIO, &mode) == 0;
}

TSocketHandle AcceptSocket(TSocketHandle Listener, std::uint32_t& Address, TSocketResult& Result) {
    DWORD wait = 0;
    int waitLength = sizeof wait;
    if (getsockopt(AsSocket(Listener), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&wait),
                   &waitLength) != 0) {
        Result = {TSocketOutcome::Failed, 0, WSAGetLastError()}; // closed by StopListening
        return NoSocket;
    }
    const TResult<TSocketWait> ready = WaitForSocket(Listener, false, std::chrono::milliseconds(wait));
    if (!ready) {
        Result = {TSocketOutcome::Failed, 0, WSAGetLastError()};
        return NoSocket;
    }
    if (ready.Value() == TSocketWait::TimedOut) {
        Result = {TSocketOutcome::WouldBlock, 0, WSAEWOULDBLOCK};
        return NoSocket;
    }
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    const SOCKET accepted = accept(AsSocket(Listener), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (accepted == INVALID_SOCKET) {
        Result = LastFailure(true);
        if (Result.Outcome == TSocketOutcome::WouldBlock) {
            Result.Outcome = TSocketOutcome::Retry; // another thread woken by the same client took it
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
        Result = LastFailure();
        if (Result.Outcome != TSocketOutcome::OutOfFiles) {
            Result = {TSocketOutcome::Retry, 0, Result.Code};
        }
        closesocket(accepted);
        return NoSocket;
    }
    Address = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
    Result = {};
    return static_cast<TSocketHandle>(accepted);
}

TSocketResult ReceiveSome(TSocketHandle Handle, char* Bytes, std::size_t Size, bool NoWait) {
    const SOCKET socket = AsSocket(Handle);
    // Winsock has no per-call non-blocking receive; only the socket's own thread reads, so nothing can take
    // the bytes between the check and the receive.
    if (NoWait && !Readable(socket)) {
        return {TSocketOutcome::WouldBlock, 0, WSAEWOULDBLOCK};
    }
    const int count = recv(socket, Bytes, static_cast<int>(std::min<std::size_t>(Size, 1 << 30)), 0);
    if (count == SOCKET_ERROR) {
        return LastFailure();
    }
    return {TSocketOutcome::Done, static_cast<std::size_t>(count), 0};
}

TSocketResult SendSome(TSocketHandle Handle, const char* Bytes, std::size_t Size) {
    // Windows raises no signal for a vanished peer: the send fails (WSAECONNRESET).
    const int count =
        send(AsSocket(Handle), Bytes, static_cast<int>(std::min<std::size_t>(Size, 1 << 30)), 0);
    if (count == SOCKET_ERROR) {
        return LastFailure();
    }
    return {TSocketOutcome::Done, static_cast<std::size_t>(count), 0};
}

void ShutdownSending(TSocketHandle Handle) {
    shutdown(AsSocket(Handle), SD_SEND);
}

void ShutdownSocket(TSocketHandle Handle) {
    // A shutdown alone does not end a receive blocked in another thread on Windows: its I/O is cancelled
    // too, and the receive tried again finds the socket shut.
    shutdown(AsSocket(Handle), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(AsSocket(Handle)), nullptr);
}

void CloseSocket(TSocketHandle Handle) {
    closesocket(AsSocket(Handle));
}

void StopListening(TSocketHandle Listener) {
    // A shutdown wakes nobody on a Winsock listener; closing it ends the wait (WSAPoll and accept return).
    closesocket(AsSocket(Listener));
}

void ReleaseListener(TSocketHandle) {
    // Closed already by StopListening.
}
