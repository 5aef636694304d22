#pragma once

#include <chrono>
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
std::string SocketErrorText(int code);

// Where opening a listener stopped, and why.
struct TListenFailure {
    enum class TStep { Open, Options, Bind, Listen } Step = TStep::Open;
    int Code = 0;
    bool AddressInUse = false; // another socket holds the port
};
// A listening socket on every local IPv4 address at port (0: one the system chooses) with a queue of `queue`,
// that no child process inherits; NoSocket with the failure filled in. Connections left in TIME_WAIT do not
// block the port; a socket that listens on it does, on one address or on all. AcceptSocket on it waits up to
// AcceptWait for a client (zero: until one comes), and any number of threads may wait in it at once.
TSocketHandle OpenListener(int port, int queue, std::chrono::milliseconds acceptWait,
                           TListenFailure& failure);
// Binds port as OpenListener does, without listening, and lets it go at once: no client is taken in and
// dropped. True when the port is free.
bool ProbePort(int port, TListenFailure& failure);
// The port the socket is bound to; 0 when it cannot be told.
int BoundPortOf(TSocketHandle handle);

// Whether calls on handle wait (false) or come back at once with WouldBlock.
bool SetSocketNonBlocking(TSocketHandle handle, bool nonBlocking);

// The next client of the listener, waiting for one up to the listener's accept wait, as a blocking socket
// that no child process inherits; Address is the peer's IPv4 address in host byte order (0 for another
// family). WouldBlock when the wait passed without a client; Retry when another thread took the one that
// came, or it went before it was accepted; Failed once StopListening has been called.
TSocketHandle AcceptSocket(TSocketHandle listener, std::uint32_t& address, TSocketResult& result);

// At most size bytes; with noWait, WouldBlock when none has arrived.
TSocketResult ReceiveSome(TSocketHandle handle, char* bytes, std::size_t size, bool noWait);
// Some of the bytes; a vanished peer is a Failed result, never a signal.
TSocketResult SendSome(TSocketHandle handle, const char* bytes, std::size_t size);

// Ends the sending side: the peer reads to its end, then sees the orderly close.
void ShutdownSending(TSocketHandle handle);
// Ends both directions from another thread: its blocked reads and writes on the socket return.
void ShutdownSocket(TSocketHandle handle);
void CloseSocket(TSocketHandle handle);

// Wakes every thread waiting in AcceptSocket (their waits return, the listener refuses new clients); once
// those threads are gone, ReleaseListener lets the handle go.
void StopListening(TSocketHandle listener);
void ReleaseListener(TSocketHandle listener);
