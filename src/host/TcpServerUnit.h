#pragma once

#include "host/TcpConnectionUnit.h"

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}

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

// The TCP listener: one binding on every local IPv4 address at DefaultPort, a queue of 15, no connection
// limit, nothing sent on connect. One thread accepts; every accepted connection runs the execute callback
// once on a thread of its own and is then closed. A thread whose connection has ended waits IdleThreadKeep
// for the next accepted connection before it ends and is joined, so a steady stream of clients does not
// create a thread per request.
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
    // Connection threads alive, serving or waiting for a connection.
    std::size_t ThreadCount() const;

private:
    struct TWorker {
        std::thread Thread;
        std::shared_ptr<TTcpConnection> Connection; // null while the thread waits for one
        std::condition_variable Handed;             // a connection was handed over, or the listener stops
        bool Ended = false;                         // the thread has left its loop and may be joined
    };

    void StartAccept();
    // Accepts what the queue holds; false when accepting has to pause first.
    bool AcceptWaiting();
    void PauseAccepting();
    void RunAcceptLoop() noexcept;
    void OnAccepted(int handle, uint32_t peer);
    void RunWorker(TWorker* worker) noexcept;
    // Waits, with registryMutex_ held by `lock`, for the next connection; false when there is none.
    bool AwaitConnection(TWorker* worker, std::unique_lock<std::mutex>& lock);
    void ReapFinishedThreads();
    void StopConnectionThreads() noexcept;
    // Closes idle connections when the open ones come close to the file limit; true when any were closed.
    bool MakeRoom(bool outOfDescriptors);

    const TExecute onExecute_;
    const TStopTimings stopTimings_;

    std::mutex lifecycleMutex_; // Activate and Deactivate run one at a time
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::thread acceptThread_;
    std::atomic<bool> active_{false};
    std::atomic<int> boundPort_{0};
    TAdmit admit_;
    std::size_t connectionLimit_ = 0; // connections that fit beside the files open at activation; 0: none
    std::chrono::milliseconds idleThreadKeep_{0};

    mutable std::mutex registryMutex_;
    std::condition_variable connectionFinished_;
    std::list<TWorker> workers_; // a list, so an entry stays put while its thread runs
    std::size_t serving_ = 0;    // workers with a connection
    std::vector<TWorker*> idle_; // waiting threads; the last to finish takes the next connection
    bool stopping_ = false;
};
