#include "host/TcpServerUnit.h"

#include "common/Platform.h"
#include "records/LogFileUnit.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

// How long accepting pauses after a failure (out of descriptors, say), rather than retrying in a busy loop.
constexpr std::chrono::milliseconds AcceptRetryPause{100};

// The operator's text for a listener that could not be opened; for a port in use the words clients of the
// server have always been shown.
std::string ListenProblem(const TListenFailure& failure, int port) {
    if (failure.AddressInUse) {
        return "Could not bind socket. Address and port are already in use.";
    }
    switch (failure.Step) {
    case TListenFailure::TStep::Open:
        return "无法创建监听套接字: " + SocketErrorText(failure.Code);
    case TListenFailure::TStep::Options:
        return "无法设置监听套接字的选项: " + SocketErrorText(failure.Code);
    case TListenFailure::TStep::Bind:
    case TListenFailure::TStep::Listen:
        break;
    }
    return "无法在端口" + std::to_string(port) + "上监听: " + SocketErrorText(failure.Code);
}

} // namespace

TTcpServer::TTcpServer(TExecute onExecute, TStopTimings stopTimings)
    : onExecute_(std::move(onExecute)), stopTimings_(stopTimings) {}

TTcpServer::~TTcpServer() {
    Deactivate();
}

void TTcpServer::Activate() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (listener_ != NoSocket) {
        return;
    }
    if (DefaultPort < 0 || DefaultPort > 65535) {
        throw ESocketError("监听端口" + std::to_string(DefaultPort) + "无效: 端口号是0到65535之间的整数");
    }

    idleThreadKeep_ = std::max(IdleThreadKeep, std::chrono::milliseconds{0});
    TListenFailure failure;
    const TSocketHandle listener = OpenListener(DefaultPort, ListenQueue, idleThreadKeep_, failure);
    if (listener == NoSocket) {
        throw ESocketError(ListenProblem(failure, DefaultPort));
    }
    const int boundPort = BoundPortOf(listener);

    const std::size_t fileLimit = DescriptorLimits.Limit != 0 ? DescriptorLimits.Limit : OpenFileLimit();
    const std::size_t filesOpen = OpenFileCount() + DescriptorLimits.Reserve;
    connectionLimit_ = fileLimit == 0 ? 0 : (fileLimit > filesOpen ? fileLimit - filesOpen : 1);
    admit_ = Admit;
    listener_ = listener;
    std::lock_guard lock(mutex_);
    stopping_ = false;
    serving_ = 0;
    accepting_ = 0;
    if (!StartWorkerLocked()) {
        StopListening(listener_);
        ReleaseListener(listener_);
        listener_ = NoSocket;
        throw ESocketError("无法启动监听线程");
    }
    boundPort_ = boundPort;
    active_ = true;
}

TOutcome TTcpServer::PortAvailable(int port) {
    if (port <= 0 || port > 65535) {
        return {};
    }
    // As Activate binds: a port left in TIME_WAIT is free, one that a socket listens on is not. A socket
    // that cannot even be made tells nothing of the port.
    TListenFailure failure;
    if (ProbePort(port, failure) || failure.Step == TListenFailure::TStep::Open ||
        failure.Step == TListenFailure::TStep::Options) {
        return {};
    }
    return Failure(ListenProblem(failure, port));
}

void TTcpServer::Deactivate() noexcept {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (listener_ == NoSocket) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        active_ = false;
        boundPort_ = 0;
    }
    connectionFinished_.notify_all();
    // Wakes every thread waiting for a client; new clients are refused from here on.
    StopListening(listener_);
    StopConnectionThreads();
    ReleaseListener(listener_);
    listener_ = NoSocket;
}

bool TTcpServer::Active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

int TTcpServer::BoundPort() const {
    std::lock_guard lock(mutex_);
    return boundPort_;
}

std::size_t TTcpServer::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return serving_;
}

std::size_t TTcpServer::ThreadCount() const {
    std::lock_guard lock(mutex_);
    return !workers_.empty() && !stopping_ ? workers_.size() - 1 : workers_.size();
}

bool TTcpServer::Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

TOutcome TTcpServer::StartWorkerLocked() {
    try {
        TWorker& worker = workers_.emplace_back();
        try {
            worker.Thread = std::thread(&TTcpServer::RunWorker, this, &worker);
        } catch (const std::exception& error) {
            workers_.pop_back();
            return Failure(error.what());
        }
    } catch (const std::exception& error) {
        return Failure(error.what());
    }
    // Counted here, under the lock the new thread needs before it can take a client and count itself out.
    ++accepting_;
    return {};
}

void TTcpServer::RunWorker(TWorker* worker) noexcept {
    for (;;) {
        std::shared_ptr<TTcpConnection> connection;
        try {
            connection = AcceptNext(worker);
        } catch (...) {
            // Out of memory while making room: the thread ends, and the next to finish its connection
            // accepts.
            std::lock_guard lock(mutex_);
            --accepting_;
        }
        if (connection == nullptr) {
            break;
        }
        Serve(worker, connection);
        bool end = false;
        {
            std::lock_guard lock(mutex_);
            worker->Connection.reset();
            --serving_;
            // With no keep, a thread goes as soon as its connection is done, unless no other waits.
            end = stopping_ || (idleThreadKeep_.count() == 0 && accepting_ > 0);
            if (!end) {
                ++accepting_;
            }
        }
        // For a thread paused at the file limit, and for the stop.
        connectionFinished_.notify_all();
        if (end) {
            break;
        }
    }
    FinishLingering(worker, TTcpConnection::TFinish::Wait);
    {
        std::lock_guard lock(mutex_);
        // Joined by the next thread that looks for a client, or by the stop.
        for (auto it = workers_.begin(); it != workers_.end(); ++it) {
            if (&*it == worker) {
                ended_.splice(ended_.end(), workers_, it);
                break;
            }
        }
    }
    connectionFinished_.notify_all();
}

std::shared_ptr<TTcpConnection> TTcpServer::AcceptNext(TWorker* worker) {
    for (;;) {
        // The threads that have ended are joined here, in one look at the registry with the stop and the
        // limit.
        std::list<TWorker> ended;
        bool stop = false;
        bool atLimit = false;
        {
            std::lock_guard lock(mutex_);
            ended.splice(ended.end(), ended_);
            stop = stopping_;
            if (stop) {
                --accepting_;
            }
            atLimit = connectionLimit_ != 0 && serving_ >= connectionLimit_;
        }
        for (TWorker& other : ended) {
            other.Thread.join();
        }
        if (stop) {
            return nullptr;
        }
        // At the limit, no descriptor of the reserve goes to one more client: accepting waits until room is
        // made (the queue holds the clients meanwhile).
        if (atLimit) {
            bool madeRoom = false;
            try {
                madeRoom = MakeRoom(false);
            } catch (const std::exception&) {
                // Out of memory: tried again after the pause.
            }
            if (!madeRoom) {
                PauseAccepting();
            }
            continue;
        }
        std::uint32_t address = 0;
        TSocketResult result;
        const TSocketHandle handle = AcceptSocket(listener_, address, result);
        if (handle == NoSocket) {
            switch (result.Outcome) {
            case TSocketOutcome::WouldBlock: {
                // The keep has passed without a client: the thread ends unless it is the last one waiting.
                {
                    std::lock_guard lock(mutex_);
                    if (!stopping_ && accepting_ > 1) {
                        --accepting_;
                        return nullptr;
                    }
                }
                FinishLingering(worker, TTcpConnection::TFinish::Poll);
                continue;
            }
            case TSocketOutcome::OutOfFiles:
                try {
                    MakeRoom(true);
                } catch (const std::exception&) {
                    // Retried after the pause all the same.
                }
                PauseAccepting();
                continue;
            case TSocketOutcome::Failed:
                // As the stop has shut the listener; anything else is retried after a pause.
                PauseAccepting();
                continue;
            default:
                continue; // interrupted, or a client gone before it was accepted
            }
        }
        std::shared_ptr<TTcpConnection> connection;
        try {
            if (admit_ && (address == 0 || !admit_(address))) {
                // Nothing is read from a refused client; it only sees the connection closed.
                CloseSocket(handle);
                continue;
            }
            connection = std::make_shared<TTcpConnection>(handle);
        } catch (const std::exception&) {
            CloseSocket(handle); // nothing owns it yet; the client sees the connection closed
            continue;
        }
        TOutcome started;
        {
            std::lock_guard lock(mutex_);
            // Somebody has to wait for the next client while this one is served.
            if (stopping_ || accepting_ > 1 || (started = StartWorkerLocked())) {
                worker->Connection = connection;
                ++serving_;
                --accepting_;
                // The stop aborts what it finds registered; a connection taken after it looked ends here.
                if (stopping_) {
                    connection->Abort();
                }
                return connection;
            }
        }
        // This thread stays the one that waits, so that the clients after this one are still taken in.
        connection->Abort();
        Log.WriteAndReport("无法为新连接启动线程(" + started.Why() + ")，已关闭该连接");
    }
}

void TTcpServer::Serve(TWorker* worker, const std::shared_ptr<TTcpConnection>& connection) noexcept {
    try {
        onExecute_(*connection);
    } catch (...) {
        // A failed connection ends without an answer and without a message; the listener goes on.
    }
    // The clients answered before have most likely closed by now; closing them after this answer keeps the
    // closes out of its way.
    FinishLingering(worker, TTcpConnection::TFinish::Poll);
    // The thread does not wait while the client reads the answer and closes; the connection lingers, taking
    // in what the client may still send, and is closed once the client has gone.
    if (!connection->CloseOrLinger()) {
        try {
            worker->Lingering.push_back(connection);
        } catch (const std::exception&) {
            connection->FinishClose(LingerFinish(TTcpConnection::TFinish::Wait));
            return;
        }
        if (worker->Lingering.size() > MaxLingering) {
            worker->Lingering.front()->FinishClose(LingerFinish(TTcpConnection::TFinish::Wait));
            worker->Lingering.erase(worker->Lingering.begin());
        }
    }
}

void TTcpServer::FinishLingering(TWorker* worker, TTcpConnection::TFinish how) noexcept {
    std::erase_if(worker->Lingering, [this, how](const std::shared_ptr<TTcpConnection>& connection) {
        return connection->FinishClose(LingerFinish(how));
    });
}

TTcpConnection::TFinish TTcpServer::LingerFinish(TTcpConnection::TFinish how) const noexcept {
    // A stop waits for no client, as it shuts the connections it reaches at once.
    return Stopping() ? TTcpConnection::TFinish::Now : how;
}

void TTcpServer::PauseAccepting() {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
        connectionFinished_.wait_for(lock, AcceptRetryPause);
    }
}

bool TTcpServer::MakeRoom(bool outOfDescriptors) {
    const auto now = TTcpConnection::TClock::now();
    const auto idleSince = now - DescriptorLimits.MinIdle;
    std::size_t closed = 0;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<TTcpConnection>> idle;
        std::size_t open = 0;
        for (TWorker& worker : workers_) {
            if (worker.Connection == nullptr) {
                continue;
            }
            ++open;
            if (!worker.Connection->RequestComplete() && worker.Connection->LastReceived() <= idleSince) {
                idle.push_back(worker.Connection);
            }
        }
        if (idle.empty()) {
            return false;
        }
        // Down to seven eighths of what fits, so that room is not made again at every accept.
        std::size_t wanted = std::max<std::size_t>(open / 8, 1);
        if (!outOfDescriptors && connectionLimit_ != 0) {
            const std::size_t keep = connectionLimit_ - connectionLimit_ / 8;
            wanted = std::max(wanted, open + 1 > keep ? open + 1 - keep : std::size_t{1});
        }
        std::sort(idle.begin(), idle.end(),
                  [](const auto& a, const auto& b) { return a->LastReceived() < b->LastReceived(); });
        for (const auto& connection : idle) {
            if (closed == wanted) {
                break;
            }
            if (connection->CloseIfIdle(idleSince)) {
                ++closed;
            }
        }
    }
    if (closed != 0) {
        const std::size_t limit = DescriptorLimits.Limit != 0 ? DescriptorLimits.Limit : OpenFileLimit();
        Log.Write("打开的连接接近进程可打开文件数的上限(" + std::to_string(limit) + "),已关闭" +
                  std::to_string(closed) + "个最久未发送数据的连接");
    }
    return closed != 0;
}

void TTcpServer::StopConnectionThreads() noexcept {
    std::list<TWorker> stopping;
    {
        std::unique_lock lock(mutex_);
        for (TWorker& worker : workers_) {
            if (worker.Connection != nullptr) {
                worker.Connection->Abort();
            }
        }
        connectionFinished_.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + stopTimings_.WaitLimit;
        while (!workers_.empty()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            connectionFinished_.wait_for(lock, std::min(stopTimings_.WaitStep, left));
        }
        stopping.splice(stopping.end(), workers_);
        stopping.splice(stopping.end(), ended_);
        serving_ = 0;
        accepting_ = 0;
    }
    // A thread still running after the wait is joined all the same (its socket is shut, an encoder run is
    // bounded by the library's time limit), so nothing of a connection runs once Deactivate returns.
    for (TWorker& worker : stopping) {
        try {
            worker.Thread.join();
        } catch (const std::exception&) {
            // Joining fails only for a call from that very thread, which the header rules out.
        }
    }
}
