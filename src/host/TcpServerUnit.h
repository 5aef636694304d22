#pragma once

#include "common/ResultUnit.h"
#include "common/StreamSocket.h"
#include "host/TcpConnectionUnit.h"
#include "records/LogFileUnit.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How long Deactivate waits for connection threads before it joins them anyway.
struct TTcpStopTimings {
    std::chrono::milliseconds WaitLimit{5000};
    std::chrono::milliseconds WaitStep{250};
};

// When the open connections come close to the number of files the process may hold, the listener closes
// the ones that have received nothing for the longest time, so that idle clients cannot lock others out.
struct TTcpDescriptorLimits {
    // The most files the process may hold; 0 takes the process's limit at activation.
    std::size_t Limit = 0;
    // Kept free for everything else the process opens: the log, the store, the serial port, libraries.
    std::size_t Reserve = 64;
    // A connection that has received bytes within this time is never closed to make room.
    std::chrono::milliseconds MinIdle{5000};
};

// The TCP listener: one binding on every local IPv4 address at DefaultPort, a queue of 15, no limit on the
// number of connections but the files the process may hold (see TTcpDescriptorLimits), nothing sent on
// connect. Every accepted connection runs the execute callback once on a thread of its own and is then
// closed. The connection threads accept for themselves: each waits on the listener for a client and serves
// the one it takes, and one that takes a client while no other waits starts the next first, within the
// connections that fit. A thread whose connection has ended goes back to accepting; after IdleThreadKeep
// without a client it ends, unless it is the only one waiting. So a steady stream of clients creates no
// thread per request, and no hand-over between threads stands between a client and its answer. The stop
// wakes every waiting thread through the listener, as the sockets of every system allow.
class TTcpServer {
public:
    using TExecute = std::function<void(TTcpConnection&)>;
    // Decides from the peer's IPv4 address (host byte order) whether a new connection is served; a refused
    // one is closed at once, before anything is read from it.
    using TAdmit = std::function<bool(uint32_t)>;

    using TStopTimings = TTcpStopTimings;

    static constexpr int ListenQueue = 15;

    explicit TTcpServer(TExecute onExecute, TStopTimings stopTimings = {});
    ~TTcpServer();
    TTcpServer(const TTcpServer&) = delete;
    TTcpServer& operator=(const TTcpServer&) = delete;

    // Read by Activate; 0 lets the system choose a free port (see BoundPort).
    int DefaultPort = 0;
    // Read by Activate; empty serves every address.
    TAdmit Admit;
    // Read by Activate.
    TTcpDescriptorLimits DescriptorLimits;
    // Read by Activate: how long a thread without a connection waits for the next one.
    std::chrono::milliseconds IdleThreadKeep{2000};
    // Set before Activate: where the listener's own entries go (none drops them).
    TLog Log;

    // Raises ESocketError; for a port in use with the message
    // "Could not bind socket. Address and port are already in use.". Does nothing while active.
    void Activate();
    // Stops accepting, closes every open connection and waits for their threads. Never raises; never call
    // it from a connection thread.
    void Deactivate() noexcept;
    bool Active() const;
    // The port listened on while active, 0 otherwise.
    int BoundPort() const;
    // Connections being served.
    std::size_t ConnectionCount() const;
    // Connection threads alive, serving or waiting for a connection, beside the one that always waits for the
    // next client while the listener is active.
    std::size_t ThreadCount() const;

    // Done when the port is free, and for 0 and ports out of range, which Activate itself refuses or
    // resolves; otherwise why Activate could not bind port now, in its own words (for a port in use "Could
    // not bind socket. Address and port are already in use."). The probe binds without listening, so no
    // client is taken in and dropped, and lets the port go at once.
    static TOutcome PortAvailable(int port);

private:
    struct TWorker {
        std::thread Thread;
        std::shared_ptr<TTcpConnection> Connection; // null while the thread waits for a client
        // Answered connections whose clients have not closed yet, oldest first; the thread's own.
        std::vector<std::shared_ptr<TTcpConnection>> Lingering;
    };
    // At most this many answered connections linger per thread; beyond, the thread waits for the oldest.
    static constexpr std::size_t MaxLingering = 4;

    void RunWorker(TWorker* worker) noexcept;
    // Waits on the listener for the next client this thread serves; null when the thread is to end.
    std::shared_ptr<TTcpConnection> AcceptNext(TWorker* worker);
    void Serve(TWorker* worker, const std::shared_ptr<TTcpConnection>& connection) noexcept;
    // With mutex_ held: one more thread that waits for a client, or why none could be started.
    TOutcome StartWorkerLocked();
    // Closes the worker's lingering connections whose clients have gone or whose drain time has passed;
    // with Wait, waits for the others within the drain's limits. A stop waits for none.
    void FinishLingering(TWorker* worker, TTcpConnection::TFinish how) noexcept;
    // How a lingering connection is finished now: as asked, or at once while the listener stops.
    TTcpConnection::TFinish LingerFinish(TTcpConnection::TFinish how) const noexcept;
    bool Stopping() const;
    // Pauses a thread that cannot accept now (at the file limit, or after a failure), rather than letting it
    // retry in a busy loop; a finished connection or the stop ends the pause early.
    void PauseAccepting();
    void StopConnectionThreads() noexcept;
    // Closes idle connections when the open ones come close to the file limit; true when any were closed.
    bool MakeRoom(bool outOfDescriptors);

    const TExecute onExecute_;
    const TStopTimings stopTimings_;

    std::mutex lifecycleMutex_; // Activate and Deactivate run one at a time
    // Set by Activate before the first thread starts and let go by Deactivate after the last has ended.
    TSocketHandle listener_ = NoSocket;
    TAdmit admit_;
    std::size_t connectionLimit_ = 0; // connections that fit beside the files open at activation; 0: none
    std::chrono::milliseconds idleThreadKeep_{0};

    mutable std::mutex mutex_; // guards what follows and each worker's Connection
    std::condition_variable connectionFinished_;
    std::list<TWorker> workers_; // a list, so an entry stays put while its thread runs
    std::list<TWorker> ended_;   // threads that have left their loop, to be joined
    std::size_t serving_ = 0;    // workers with a connection
    std::size_t accepting_ = 0;  // workers waiting for a client, or on their way there
    bool stopping_ = false;
    bool active_ = false;
    int boundPort_ = 0;
};
