#include "host/TcpServerUnit.h"

#include "common/Platform.h"
#include "records/LogFileUnit.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// How long accepting pauses after a failure (out of descriptors, say), rather than retrying in a busy loop.
constexpr std::chrono::milliseconds AcceptRetryPause{100};

[[noreturn]] void RaiseBindError(const asio::error_code& error) {
    if (error == asio::error::address_in_use) {
        throw ESocketError("Could not bind socket. Address and port are already in use.");
    }
    throw ESocketError("Could not bind socket. " + error.message() + ".");
}

} // namespace

TTcpServer::TTcpServer(TExecute onExecute, TStopTimings stopTimings)
    : onExecute_(std::move(onExecute)), stopTimings_(stopTimings) {}

TTcpServer::~TTcpServer() {
    Deactivate();
}

void TTcpServer::Activate() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (io_) {
        return;
    }
    if (DefaultPort < 0 || DefaultPort > 65535) {
        throw ESocketError("Invalid port " + std::to_string(DefaultPort) +
                           ": a port is a number from 0 to 65535.");
    }

    auto io = std::make_unique<asio::io_context>(1);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*io);
    asio::error_code error;
    acceptor->open(asio::ip::tcp::v4(), error);
    if (error) {
        throw ESocketError("Could not create socket. " + error.message() + ".");
    }
    // Connections left in TIME_WAIT must not block a restart; a port that another socket listens on still
    // fails to bind.
    acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (error) {
        throw ESocketError("Could not set socket options. " + error.message() + ".");
    }
    acceptor->bind(
        asio::ip::tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(DefaultPort)),
        error);
    if (error) {
        RaiseBindError(error);
    }
    acceptor->listen(ListenQueue, error);
    if (error) {
        RaiseBindError(error);
    }
    const int boundPort = acceptor->local_endpoint(error).port();

    const std::size_t fileLimit = DescriptorLimits.Limit != 0 ? DescriptorLimits.Limit : OpenFileLimit();
    const std::size_t filesOpen = OpenFileCount() + DescriptorLimits.Reserve;
    connectionLimit_ = fileLimit == 0 ? 0 : (fileLimit > filesOpen ? fileLimit - filesOpen : 1);
    admit_ = Admit;
    idleThreadKeep_ = std::max(IdleThreadKeep, std::chrono::milliseconds{0});
    {
        std::lock_guard lock(registryMutex_);
        stopping_ = false;
    }
    io_ = std::move(io);
    acceptor_ = std::move(acceptor);
    StartAccept();
    try {
        acceptThread_ = std::thread(&TTcpServer::RunAcceptLoop, this);
    } catch (const std::exception& failure) {
        acceptor_.reset();
        io_.reset();
        throw ESocketError(std::string("Could not start the listener thread. ") + failure.what());
    }
    boundPort_ = boundPort;
    active_ = true;
}

void TTcpServer::Deactivate() noexcept {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!io_) {
        return;
    }
    io_->stop();
    if (acceptThread_.joinable()) {
        try {
            acceptThread_.join();
        } catch (const std::exception&) {
            // Only a call from the accepting thread itself gets here, which no handler makes.
        }
    }
    asio::error_code ignored;
    acceptor_->close(ignored);
    active_ = false;
    boundPort_ = 0;

    StopConnectionThreads();
    acceptor_.reset();
    io_.reset();
}

bool TTcpServer::Active() const {
    return active_;
}

int TTcpServer::BoundPort() const {
    return boundPort_;
}

std::size_t TTcpServer::ConnectionCount() const {
    std::lock_guard lock(registryMutex_);
    return serving_;
}

std::size_t TTcpServer::ThreadCount() const {
    std::lock_guard lock(registryMutex_);
    return static_cast<std::size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const TWorker& worker) { return !worker.Ended; }));
}

void TTcpServer::StartAccept() {
    // The listener only waits here for clients in the queue; accepted sockets are never registered with
    // it, so their traffic does not wake the accepting thread.
    acceptor_->async_wait(asio::ip::tcp::acceptor::wait_read, [this](const asio::error_code& error) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (error || !AcceptWaiting()) {
            PauseAccepting();
            return;
        }
        StartAccept();
    });
}

bool TTcpServer::AcceptWaiting() {
    for (;;) {
        // At the limit, no descriptor of the reserve goes to one more client: accepting waits until room is
        // made (the queue holds the clients meanwhile).
        if (connectionLimit_ != 0 && ConnectionCount() >= connectionLimit_ && !MakeRoom(false)) {
            return false;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int handle = ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                     &peerLength, SOCK_CLOEXEC);
        if (handle >= 0) {
            OnAccepted(handle, peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0);
            continue;
        }
        switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return true;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;
        case EMFILE:
        case ENFILE:
            try {
                MakeRoom(true);
            } catch (const std::exception&) {
                // Retried after the pause all the same.
            }
            return false;
        default:
            return false;
        }
    }
}

void TTcpServer::PauseAccepting() {
    try {
        auto pause = std::make_shared<asio::steady_timer>(*io_, AcceptRetryPause);
        pause->async_wait([this, pause](const asio::error_code& waited) {
            if (waited) {
                return;
            }
            // Clients may have queued meanwhile without a new readiness event: accept them first.
            if (AcceptWaiting()) {
                StartAccept();
            } else {
                PauseAccepting();
            }
        });
    } catch (const std::exception&) {
        StartAccept();
    }
}

void TTcpServer::RunAcceptLoop() noexcept {
    for (;;) {
        try {
            io_->run();
            return;
        } catch (...) {
            // No exception may end the accepting thread; handlers catch their own, so this is a last guard.
        }
    }
}

void TTcpServer::OnAccepted(int handle, uint32_t peer) {
    ReapFinishedThreads();
    std::shared_ptr<TTcpConnection> connection;
    try {
        if (admit_ && (peer == 0 || !admit_(peer))) {
            // Nothing is read from a refused client; it only sees the connection closed.
            ::close(handle);
            return;
        }
        connection = std::make_shared<TTcpConnection>(handle);
    } catch (const std::exception&) {
        ::close(handle); // nothing owns it yet; the client sees the connection closed
        return;
    }
    try {
        std::lock_guard lock(registryMutex_);
        if (!idle_.empty()) {
            TWorker* worker = idle_.back();
            idle_.pop_back();
            worker->Connection = std::move(connection);
            ++serving_;
            worker->Handed.notify_one();
            return;
        }
        TWorker& worker = workers_.emplace_back();
        worker.Connection = connection;
        try {
            worker.Thread = std::thread(&TTcpServer::RunWorker, this, &worker);
            ++serving_;
        } catch (const std::exception&) {
            // No thread to serve it: the client sees the connection closed without an answer.
            connection->Abort();
            workers_.pop_back();
        }
    } catch (const std::exception&) {
        // Out of memory for one connection; the listener goes on accepting.
    }
}

void TTcpServer::RunWorker(TWorker* worker) noexcept {
    std::unique_lock lock(registryMutex_);
    while (worker->Connection != nullptr) {
        const std::shared_ptr<TTcpConnection> connection = worker->Connection;
        lock.unlock();
        try {
            onExecute_(*connection);
        } catch (...) {
            // A failed connection ends without an answer and without a message; the listener goes on.
        }
        connection->Close();
        lock.lock();
        worker->Connection.reset();
        --serving_;
        connectionFinished_.notify_all();
        if (!AwaitConnection(worker, lock)) {
            break;
        }
    }
    worker->Ended = true;
    lock.unlock();
    connectionFinished_.notify_all();
    try {
        // The accepting thread joins this one as it ends, so an ended thread holds no stack while the
        // listener waits for its next client. A stopped listener joins it itself.
        asio::post(*io_, [this] { ReapFinishedThreads(); });
    } catch (const std::exception&) {
        // Joined at the next accept instead.
    }
}

bool TTcpServer::AwaitConnection(TWorker* worker, std::unique_lock<std::mutex>& lock) {
    if (stopping_ || idleThreadKeep_.count() == 0) {
        return false;
    }
    try {
        idle_.push_back(worker);
    } catch (const std::exception&) {
        return false;
    }
    worker->Handed.wait_for(lock, idleThreadKeep_,
                            [&] { return worker->Connection != nullptr || stopping_; });
    if (worker->Connection != nullptr) {
        return true; // the listener took it off the idle list as it handed the connection over
    }
    idle_.erase(std::find(idle_.begin(), idle_.end(), worker));
    return false;
}

bool TTcpServer::MakeRoom(bool outOfDescriptors) {
    const auto now = TTcpConnection::TClock::now();
    const auto idleSince = now - DescriptorLimits.MinIdle;
    std::size_t closed = 0;
    {
        std::lock_guard lock(registryMutex_);
        std::vector<std::shared_ptr<TTcpConnection>> idle;
        std::size_t open = 0;
        for (const TWorker& worker : workers_) {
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
    if (closed != 0 && LogFile != nullptr) {
        const std::size_t limit = DescriptorLimits.Limit != 0 ? DescriptorLimits.Limit : OpenFileLimit();
        LogFile->WriteLog("打开的连接接近进程可打开文件数的上限(" + std::to_string(limit) + "),已关闭" +
                          std::to_string(closed) + "个最久未发送数据的连接");
    }
    return closed != 0;
}

void TTcpServer::ReapFinishedThreads() {
    std::list<TWorker> ended;
    {
        std::lock_guard lock(registryMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            const auto next = std::next(it);
            if (it->Ended) {
                ended.splice(ended.end(), workers_, it);
            }
            it = next;
        }
    }
    for (TWorker& worker : ended) {
        worker.Thread.join();
    }
}

void TTcpServer::StopConnectionThreads() noexcept {
    std::list<TWorker> stopping;
    {
        std::unique_lock lock(registryMutex_);
        stopping_ = true;
        for (TWorker& worker : workers_) {
            if (worker.Connection != nullptr) {
                worker.Connection->Abort();
            }
            worker.Handed.notify_one();
        }
        const auto allEnded = [this] {
            return std::all_of(workers_.begin(), workers_.end(),
                               [](const TWorker& worker) { return worker.Ended; });
        };
        const auto deadline = std::chrono::steady_clock::now() + stopTimings_.WaitLimit;
        while (!allEnded()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            connectionFinished_.wait_for(lock, std::min(stopTimings_.WaitStep, left));
        }
        stopping.splice(stopping.end(), workers_);
        idle_.clear();
        serving_ = 0;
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
