#pragma once

#include "TempFolder.h"
#include "TestPorts.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

// A listening socket on every IPv4 address, as another program holding the port would have it.
class TPortHolder {
public:
    // Port 0 takes a free port.
    explicit TPortHolder(int port = 0) : acceptor_(io_) {
        const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
        asio::error_code error;
        acceptor_.open(endpoint.protocol(), error);
        if (!error) {
            acceptor_.bind(endpoint, error);
        }
        if (!error) {
            acceptor_.listen(1, error);
        }
        if (error) {
            throw std::runtime_error("cannot hold a port: " + error.message());
        }
        port_ = acceptor_.local_endpoint().port();
    }
    ~TPortHolder() { Release(); }
    TPortHolder(const TPortHolder&) = delete;
    TPortHolder& operator=(const TPortHolder&) = delete;

    int Port() const { return port_; }
    void Release() {
        asio::error_code ignored;
        acceptor_.close(ignored);
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
};

// A port nobody listens on, this test's own.
inline int FreePort() {
    return FreeTcpPort();
}

// True when a TCP connection to the port on this machine is accepted.
inline bool AcceptsConnection(int port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, error);
    return !error;
}
