#include "host/TcpServerUnit.h"

#include "common/Platform.h"
#include "records/LogFileUnit.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// How long accepting pauses after a failure (out of descriptors, say), rather than retrying in a busy loop.
constexpr std::chrono::milliseconds AcceptRetryPause{100};

[[noreturn]] void RaiseBindError(const asio::error_code& error, int port) {
    if (error == asio::error::address_in_use) {
        throw ESocketError("Could not bind socket. Address and port are already in use.");
    }
    throw ESocketError("无法在端口" + std::to_string(port) + "上监听: " + error.message());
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
        throw ESocketError("监听端口" + std::to_string(DefaultPort) + "无效: 端口号是0到65535之间的整数");
    }

    auto io = std::make_unique<asio::io_context>(1);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*io);
    asio::error_code error;
    acceptor->open(asio::ip::tcp::v4(), error);
    if (error) {
        throw ESocketError("无法创建监听套接字: " + error.message());
    }
    // Connections left in TIME_WAIT must not block a restart; a port that another socket listens on still
    // fails to bind.
    acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (error) {
        throw ESocketError("无法设置监听套接字的选项: " + error.message());
    }
    acceptor->bind(
        asio::ip::tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(DefaultPort)),
        error);
    if (error) {
        RaiseBindError(error, DefaultPort);
    }
    acceptor->listen(ListenQueue, error);
    if (error) {
        RaiseBindError(error, DefaultPort);
    }
    const int boundPort = acceptor->local_endpoint(error).port();

    const std::size_t fileLimit = DescriptorLimits.Limit != 0 ? DescriptorLimits.Limit : OpenFileLimit();
    const std::size_t filesOpen = OpenFileCount() + DescriptorLimits.Reserve;
    connectionLimit_ = fileLimit == 0 ? 0 : (fileLimit > filesOpen ? fileLimit - filesOpen : 1);
    admit_ = Admit;
    idleThreadKeep_ = std::max(IdleThreadKeep, std::chrono::milliseconds{0});
    const int handle = acceptor->native_handle();
    if (idleThreadKeep_.count() > 0) {
        // A thread waiting in accept gives up after the keep, and ends unless it is the only one waiting.
        timeval keep{};
        keep.tv_sec = static_cast<time_t>(idleThreadKeep_.count() / 1000);
        keep.tv_usec = static_cast<suseconds_t>(idleThreadKeep_.count() % 1000 * 1000);
        if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &keep, sizeof keep) != 0) {
            throw ESocketError("无法设置监听套接字的选项: " + std::system_category().message(errno));
        }
    }
    io_ = std::move(io);
    acceptor_ = std::move(acceptor);
    listenHandle_ = handle;
    {
        std::lock_guard lock(registryMutex_);
        stopping_ = false;
        if (!StartWorkerLocked()) {
            acceptor_.reset();
            io_.reset();
            listenHandle_ = -1;
            throw ESocketError("无法启动监听线程");
        }
    }
    boundPort_ = boundPort;
    active_ = true;
}

std::string TTcpServer::PortProblem(int Port) {
    if (Port <= 0 || Port > 65535) {
        return {};
    }
    asio::io_context io(1);
    asio::ip::tcp::acceptor acceptor(io);
    asio::error_code error;
    acceptor.open(asio::ip::tcp::v4(), error);
    if (error) {
        return {};
    }
    // As Activate binds: a port left in TIME_WAIT is free, one that a socket listens on is not.
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(Port)),
                  error);
    if (!error) {
        return {};
    }
    try {
        RaiseBindError(error, Port);
    } catch (const ESocketError& bindError) {
        return bindError.what();
    }
}

void TTcpServer::Deactivate() noexcept {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!acceptor_) {
        return;
    }
    {
        std::lock_guard lock(registryMutex_);
        stopping_ = true;
    }
    // Wakes every thread waiting in accept; new clients are refused from here on.
    ::shutdown(listenHandle_, SHUT_RDWR);
    active_ = false;
    boundPort_ = 0;

    StopConnectionThreads();
    asio::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
    io_.reset();
    listenHandle_ = -1;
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
    const auto alive = static_cast<std::size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const TWorker& worker) { return !worker.Ended; }));
    return alive > 0 && !stopping_ ? alive - 1 : alive;
}

bool TTcpServer::StartWorkerLocked() {
    // Counted before it runs: the new thread may take a connection, and count itself out, at once.
    ++accepting_;
    try {
        TWorker& worker = workers_.emplace_back();
        try {
            worker.Thread = std::thread(&TTcpServer::RunWorker, this, &worker);
        } catch (const std::exception&) {
            workers_.pop_back();
            --accepting_;
            return false;
        }
    } catch (const std::exception&) {
        --accepting_;
        return false;
    }
    return true;
}

std::shared_ptr<TTcpConnection> TTcpServer::ConnectionOf(TWorker& worker) {
    std::lock_guard own(worker.Mutex);
    return worker.Connection;
}

void TTcpServer::RunWorker(TWorker* worker) noexcept {
    for (;;) {
        std::shared_ptr<TTcpConnection> connection;
        try {
            connection = AcceptNext(worker);
        } catch (...) {
            // Out of memory while making room; the thread ends, and the next to finish its connection
            // accepts.
            --accepting_;
        }
        if (connection == nullptr) {
            break;
        }
        try {
            onExecute_(*connection);
        } catch (...) {
            // A failed connection ends without an answer and without a message; the listener goes on.
        }
        // The clients answered before have most likely closed by now; closing them after this answer keeps
        // the closes out of its way.
        FinishLingering(worker, TTcpConnection::TFinish::Poll);
        // The thread does not wait while the client reads the answer and closes; the connection lingers,
        // taking in what the client may still send, and is closed once the client has gone.
        if (!connection->CloseOrLinger()) {
            worker->Lingering.push_back(connection);
            if (worker->Lingering.size() > MaxLingering) {
                worker->Lingering.front()->FinishClose(LingerFinish(TTcpConnection::TFinish::Wait));
                worker->Lingering.erase(worker->Lingering.begin());
            }
        }
        {
            std::lock_guard own(worker->Mutex);
            worker->Connection.reset();
        }
        --serving_;
        // For a thread paused at the file limit; one that misses it goes on after its pause all the same.
        connectionFinished_.notify_all();
        // With no keep, a thread goes as soon as its connection is done, unless no other waits in accept.
        if (stopping_ || (idleThreadKeep_.count() == 0 && accepting_ > 0)) {
            break;
        }
        ++accepting_;
    }
    FinishLingering(worker, TTcpConnection::TFinish::Wait);
    {
        std::lock_guard lock(registryMutex_);
        worker->Ended = true;
        // Joined by the next thread that comes back from accept, or by the stop.
        for (auto it = workers_.begin(); it != workers_.end(); ++it) {
            if (&*it == worker) {
                ended_.splice(ended_.end(), workers_, it);
                break;
            }
        }
        anyEnded_ = true;
    }
    connectionFinished_.notify_all();
}

void TTcpServer::FinishLingering(TWorker* worker, TTcpConnection::TFinish how) noexcept {
    std::erase_if(worker->Lingering, [this, how](const std::shared_ptr<TTcpConnection>& connection) {
        return connection->FinishClose(LingerFinish(how));
    });
}

TTcpConnection::TFinish TTcpServer::LingerFinish(TTcpConnection::TFinish how) const noexcept {
    // A stop waits for no client, as it shuts the connections it reaches at once.
    return stopping_ ? TTcpConnection::TFinish::Now : how;
}

std::shared_ptr<TTcpConnection> TTcpServer::AcceptNext(TWorker* worker) {
    for (;;) {
        if (anyEnded_.load(std::memory_order_relaxed)) {
            JoinEndedThreads();
        }
        if (stopping_) {
            --accepting_;
            return nullptr;
        }
        // At the limit, no descriptor of the reserve goes to one more client: accepting waits until room is
        // made (the queue holds the clients meanwhile).
        if (connectionLimit_ != 0 && serving_ >= connectionLimit_ && !MakeRoom(false)) {
            PauseAccepting();
            continue;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int handle =
            ::accept4(listenHandle_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (handle < 0) {
            switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
            {
                // The keep has passed without a client: the thread ends unless it is the last one waiting.
                std::size_t waiting = accepting_;
                while (waiting > 1 && !accepting_.compare_exchange_weak(waiting, waiting - 1)) {
                }
                if (waiting > 1) {
                    return nullptr;
                }
                FinishLingering(worker, TTcpConnection::TFinish::Poll);
                continue;
            }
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
                PauseAccepting();
                continue;
            default:
                // EINVAL once the stop has shut the socket; anything else is retried after a pause.
                PauseAccepting();
                continue;
            }
        }
        std::shared_ptr<TTcpConnection> connection;
        try {
            const uint32_t address = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
            if (admit_ && (address == 0 || !admit_(address))) {
                // Nothing is read from a refused client; it only sees the connection closed.
                ::close(handle);
                continue;
            }
            connection = std::make_shared<TTcpConnection>(handle);
        } catch (const std::exception&) {
            ::close(handle); // nothing owns it yet; the client sees the connection closed
            continue;
        }
        {
            std::lock_guard own(worker->Mutex);
            worker->Connection = connection;
        }
        ++serving_;
        // The stop aborts what it finds registered; a connection registered after it looked ends here.
        if (stopping_) {
            connection->Abort();
        }
        // Somebody has to wait for the next client while this one is served.
        if (accepting_.fetch_sub(1) == 1 && !stopping_) {
            std::lock_guard lock(registryMutex_);
            StartWorkerLocked();
        }
        return connection;
    }
}

void TTcpServer::PauseAccepting() {
    std::unique_lock lock(registryMutex_);
    if (!stopping_) {
        connectionFinished_.wait_for(lock, AcceptRetryPause);
    }
}

void TTcpServer::JoinEndedThreads() {
    std::list<TWorker> ended;
    {
        std::lock_guard lock(registryMutex_);
        ended.splice(ended.end(), ended_);
        anyEnded_ = false;
    }
    for (TWorker& worker : ended) {
        worker.Thread.join();
    }
}

bool TTcpServer::MakeRoom(bool outOfDescriptors) {
    const auto now = TTcpConnection::TClock::now();
    const auto idleSince = now - DescriptorLimits.MinIdle;
    std::size_t closed = 0;
    {
        std::lock_guard lock(registryMutex_);
        std::vector<std::shared_ptr<TTcpConnection>> idle;
        std::size_t open = 0;
        for (TWorker& worker : workers_) {
            std::shared_ptr<TTcpConnection> connection = ConnectionOf(worker);
            if (connection == nullptr) {
                continue;
            }
            ++open;
            if (!connection->RequestComplete() && connection->LastReceived() <= idleSince) {
                idle.push_back(std::move(connection));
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
        std::unique_lock lock(registryMutex_);
        for (TWorker& worker : workers_) {
            if (const auto connection = ConnectionOf(worker)) {
                connection->Abort();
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
