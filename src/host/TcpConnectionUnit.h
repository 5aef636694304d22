#pragma once

#include "common/StreamSocket.h"
#include "requests/ConnectionUnit.h"

#include <atomic>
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

// One accepted client connection, used by its own thread; Abort, CloseIfIdle and the queries may be called
// from any thread.
class TTcpConnection : public TConnection {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr std::size_t MaxRequestLength = 16384;

    using TDrainLimits = TTcpDrainLimits;

    // Takes over an accepted, blocking socket handle and closes it at the end.
    explicit TTcpConnection(TSocketHandle handle, TDrainLimits drainLimits = {});
    ~TTcpConnection() override;

    // The bytes before the first zero byte, which is consumed. Waits without a time limit; raises
    // ESocketError when the peer closes first or more than MaxRequestLength bytes come without a zero byte.
    std::string ReadRequest();

    // Writes the whole block; raises ESocketError when the peer has gone (never a SIGPIPE).
    void WriteBytes(std::string_view bytes) override;

    // Sends what is written, then closes so that the peer receives it all, even with input left unread.
    // Safe to call more than once; never raises.
    void Close() noexcept;

    // Close in two steps, so that the thread need not wait for the peer's end: ends the sending side and
    // discards the input there is; closes at once, returning true, when the peer has closed too. Otherwise
    // the connection lingers open, taking in (and later discarding) what the peer may still send, until
    // FinishClose. Never raises.
    bool CloseOrLinger() noexcept;
    // For a lingering connection: discards what has come, and then
    //   Poll: closes when the peer has closed or a drain limit (counted from CloseOrLinger) is reached;
    //   Wait: waits for the peer's end within the drain's limits, and closes;
    //   Now:  closes.
    // Returns whether the connection is closed.
    enum class TFinish { Poll, Wait, Now };
    bool FinishClose(TFinish how) noexcept;

    // From any thread, as the listener stops: a connection still reading or waiting for the encoder is ended
    // at once (its blocked reads and writes return); one inside its encoder run is left to finish and answer.
    void Abort() noexcept;

    // From any thread: ends the connection at once, as Abort does, when it has not received a whole request
    // and nothing has arrived on it since `since`. True when it was ended here.
    bool CloseIfIdle(TClock::time_point since) noexcept;

    // Asks the kernel without waiting; from the connection's own thread.
    bool ClientGone() const override;
    bool Stopping() const override;
    bool BeginRun() override;

    // When the last bytes arrived, or when the connection was accepted if none have.
    TClock::time_point LastReceived() const;
    // True once the whole request (up to its zero byte) has arrived.
    bool RequestComplete() const;

private:
    // Reads and drops input until the peer's end (true) or, within the drain's limits, until none is left
    // (false); with wait, waits for more until the deadline instead.
    bool DiscardInput(bool wait) noexcept;
    void CloseHandle() noexcept;
    void ShutdownLocked() noexcept;

    const TSocketHandle handle_;
    const TDrainLimits drainLimits_;
    std::atomic<TClock::rep> lastReceived_;
    mutable std::mutex stateMutex_; // guards the flags below, so Abort never touches a closed handle
    bool open_ = true;
    bool aborted_ = false;  // the listener is stopping, or the connection was closed as idle
    bool shutDown_ = false; // both directions were shut from another thread
    bool inRun_ = false;
    bool requestComplete_ = false;
    // The drain, owned by the connection's thread: its deadline and what it has discarded.
    TClock::time_point drainDeadline_{};
    std::size_t discarded_ = 0;
    bool lingering_ = false;
};
