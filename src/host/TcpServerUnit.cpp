#include "host/TcpServerUnit.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <string>

namespace {

// A failed accept (out of descriptors, say) is retried after this pause instead of in a busy loop.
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
    // As the original listener does on Linux: connections left in TIME_WAIT must not block a restart. A port
    // that another socket listens on still fails to bind.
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
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const TConnectionEntry& entry) { return !entry.Finished; }));
}

void TTcpServer::StartAccept() {
    acceptor_->async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (!error) {
            OnAccepted(std::move(socket));
            StartAccept();
            return;
        }
        try {
            auto pause = std::make_shared<asio::steady_timer>(*io_, AcceptRetryPause);
            pause->async_wait([this, pause](const asio::error_code& waited) {
                if (!waited) {
                    StartAccept();
                }
            });
        } catch (const std::exception&) {
            StartAccept();
        }
    });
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

void TTcpServer::OnAccepted(asio::ip::tcp::socket socket) {
    ReapFinishedThreads();
    try {
        auto connection = std::make_shared<TTcpConnection>(std::move(socket));
        std::lock_guard lock(registryMutex_);
        TConnectionEntry& entry = connections_.emplace_back();
        entry.Connection = connection;
        try {
            entry.Thread = std::thread(&TTcpServer::RunConnection, this, connection, &entry);
        } catch (const std::exception&) {
            // No thread to serve it: the client sees the connection closed without an answer.
            connection->Abort();
            connections_.pop_back();
        }
    } catch (const std::exception&) {
        // Out of memory for one connection; the listener goes on accepting.
    }
}

void TTcpServer::RunConnection(std::shared_ptr<TTcpConnection> connection, TConnectionEntry* entry) noexcept {
    try {
        onExecute_(*connection);
    } catch (...) {
        // A failed connection ends without an answer and without a message; the listener goes on.
    }
    connection->Close();
    {
        std::lock_guard lock(registryMutex_);
        entry->Finished = true;
    }
    threadFinished_.notify_all();
}

void TTcpServer::ReapFinishedThreads() {
    std::list<TConnectionEntry> finished;
    {
        std::lock_guard lock(registryMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            const auto next = std::next(it);
            if (it->Finished) {
                finished.splice(finished.end(), connections_, it);
            }
            it = next;
        }
    }
    for (TConnectionEntry& entry : finished) {
        entry.Thread.join();
    }
}

void TTcpServer::StopConnectionThreads() noexcept {
    std::list<TConnectionEntry> stopping;
    {
        std::unique_lock lock(registryMutex_);
        for (TConnectionEntry& entry : connections_) {
            entry.Connection->Abort();
        }
        const auto allFinished = [this] {
            return std::all_of(connections_.begin(), connections_.end(),
                               [](const TConnectionEntry& entry) { return entry.Finished; });
        };
        const auto deadline = std::chrono::steady_clock::now() + stopTimings_.WaitLimit;
        while (!allFinished()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            threadFinished_.wait_for(lock, std::min(stopTimings_.WaitStep, left));
        }
        stopping.splice(stopping.end(), connections_);
    }
    // A thread still running after the wait is joined all the same (its socket is shut, an encoder run is
    // bounded by the library's time limit), so nothing of a connection runs once Deactivate returns.
    for (TConnectionEntry& entry : stopping) {
        try {
            entry.Thread.join();
        } catch (const std::exception&) {
            // Joining fails only for a call from that very thread, which the header rules out.
        }
    }
}
