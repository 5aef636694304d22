#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The calls the TCP listener and its connections make on their sockets. A handle is the system's own: a
// descriptor, or a Winsock SOCKET, which carries 32 significant bits as libpq keeps it too; -1 is none.
using TSocketHandle = int;
inline constexpr TSocketHandle NoSocket = -1;

// How a call on a socket ended, for the callers that decide what to do next.
enum class TSocketOutcome {
    Done,
    WouldBlock, // nothing now: no client waiting, no byte to read
    Retry,      // interrupted, or a client that reset before it was accepted: try again at once
    OutOfFiles, // the process or the system holds all the files it may
    Failed,     // anything else; the code says what
};

struct TSocketResult {
    TSocketOutcome Outcome = TSocketOutcome::Done;
    // Bytes moved by a receive or a send (0 from a receive: the peer's orderly end).
    std::size_t Count = 0;
    // The system's error code beside Failed (errno, or WSAGetLastError on Windows).
    int Code = 0;
};

// Prepares the process's sockets before its first one is made; later calls do nothing.
void StartSockets();

// The system's own text for a socket error code.
std::string SocketErrorText(int Code);

// Where opening a listener stopped, and why.
struct TListenFailure {
    enum class TStep { Open, Options, Bind, Listen } Step = TStep::Open;
    int Code = 0;
    bool AddressInUse = false; // another socket holds the port
};
// A non-blocking listening socket on every local IPv4 address at Port (0: one the system chooses) with a
// queue of Queue, that no child process inherits; NoSocket with the failure filled in. Connections left in
// TIME_WAIT do not block the port; a socket that listens on it does, on one address or on all.
TSocketHandle OpenListener(int Port, int Queue, TListenFailure& Failure);
// Binds Port as OpenListener does, without listening, and lets it go at once: no client is taken in and
// dropped. True when the port is free.
bool ProbePort(int Port, TListenFailure& Failure);
// The port the socket is bound to; 0 when it cannot be told.
int BoundPortOf(TSocketHandle Handle);

// Whether calls on Handle wait (false) or come back at once with WouldBlock.
bool SetSocketNonBlocking(TSocketHandle Handle, bool NonBlocking);

// The next connection waiting on the non-blocking listener, as a blocking socket that no child process
// inherits; Address is the peer's IPv4 address in host byte order (0 for another family).
TSocketHandle AcceptSocket(TSocketHandle Listener, std::uint32_t& Address, TSocketResult& Result);

// At most Size bytes; with NoWait, WouldBlock when none has arrived.
TSocketResult ReceiveSome(TSocketHandle Handle, char* Bytes, std::size_t Size, bool NoWait);
// Some of the bytes; a vanished peer is a Failed result, never a signal.
TSocketResult SendSome(TSocketHandle Handle, const char* Bytes, std::size_t Size);

// Ends the sending side: the peer reads to its end, then sees the orderly close.
void ShutdownSending(TSocketHandle Handle);
// Ends both directions from another thread: its blocked reads and writes on the socket return.
void ShutdownSocket(TSocketHandle Handle);
void CloseSocket(TSocketHandle Handle);

// Wakes the thread that waits for the listener's readiness (its wait returns, the listener refuses new
// clients); once that thread is gone, ReleaseListener lets the handle go.
void StopListening(TSocketHandle Listener);
void ReleaseListener(TSocketHandle Listener);
