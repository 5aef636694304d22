/*
 * Carries out the client's network calls and local time with POSIX functions. ResolveAddresses
 * gives candidate addresses as raw bytes; a TClientSocket is built for one of them, and Connect
 * takes that same address. The descriptor never blocks, so Retry sends the caller to Wait, and
 * after a pending connect ConnectResult tells how it ended before data can move.
 */
#include "ClientSystem.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// Has to run straight after the failed call, since another library call may overwrite errno.
TSocketStep FromErrno() {
    TSocketStep step;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        step.Retry = true;
    } else {
        step.Error = std::strerror(errno);
    }
    return step;
}

} // namespace

void UseUtf8Console() {}

std::tm LocalFields(std::time_t Time) {
    std::tm fields{};
    localtime_r(&Time, &fields);
    return fields;
}

std::vector<TSocketAddress> ResolveAddresses(const std::string& Host, const std::string& Port,
                                             std::string& Error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(Host.c_str(), Port.c_str(), &hints, &found);
    if (resolved != 0) {
        Error = ::gai_strerror(resolved);
        return {};
    }
    std::vector<TSocketAddress> addresses;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        // Copied by length, because a socket address may hold zero bytes, and copied at all
        // because freeaddrinfo releases the list below.
        addresses.push_back(
            {address->ai_family, address->ai_socktype, address->ai_protocol,
             std::string(reinterpret_cast<const char*>(address->ai_addr), address->ai_addrlen)});
    }
    ::freeaddrinfo(found);
    return addresses;
}

TClientSocket::TClientSocket(const TSocketAddress& Address) {
    const int fd = ::socket(Address.Family, Address.Type | SOCK_NONBLOCK | SOCK_CLOEXEC, Address.Protocol);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    handle_ = fd;
}

TClientSocket::~TClientSocket() {
    if (Valid()) {
        ::close(Fd(handle_));
    }
}

TSocketStep TClientSocket::Connect(const TSocketAddress& Address) {
    if (::connect(Fd(handle_), reinterpret_cast<const sockaddr*>(Address.Bytes.data()),
                  static_cast<socklen_t>(Address.Bytes.size())) == 0) {
        return {1, false, {}};
    }
    if (errno == EINPROGRESS) {
        return {0, true, {}};
    }
    return {0, false, std::strerror(errno)};
}

std::string TClientSocket::ConnectResult() const {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so the reason for a failed connection is given only once.
    if (::getsockopt(Fd(handle_), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    return error == 0 ? std::string() : std::strerror(error);
}

TSocketStep TClientSocket::Wait(bool Writable, int Milliseconds) const {
    // poll reports POLLERR and POLLHUP unasked, so a refused connection also ends the wait with
    // Count 1; ConnectResult tells it from one that was made.
    pollfd wanted{Fd(handle_), static_cast<short>(Writable ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&wanted, 1, Milliseconds);
    if (ready >= 0) {
        return {ready > 0 ? 1u : 0u, false, {}};
    }
    return errno == EINTR ? TSocketStep{} : TSocketStep{0, false, std::strerror(errno)};
}

TSocketStep TClientSocket::Send(const char* Bytes, std::size_t Size) const {
    // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE and by
    // default end the process; with it the call fails with EPIPE, which becomes Error.
    const ssize_t count = ::send(Fd(handle_), Bytes, Size, MSG_NOSIGNAL);
    return count >= 0 ? TSocketStep{static_cast<std::size_t>(count), false, {}} : FromErrno();
}

TSocketStep TClientSocket::Receive(char* Buffer, std::size_t Size) const {
    const ssize_t count = ::recv(Fd(handle_), Buffer, Size, 0);
    return count >= 0 ? TSocketStep{static_cast<std::size_t>(count), false, {}} : FromErrno();
}
