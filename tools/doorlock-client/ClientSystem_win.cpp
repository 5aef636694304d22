/*
 * Carries out the client's network calls and local time with Winsock and the Windows API.
 * Resolving a name and making a socket both go through StartWinsock first; the other socket
 * methods rely on the constructor having done so. Calls that would block come back as Retry, to be
 * followed by Wait, and failures become readable text through ErrorText, which takes the code as a
 * number.
 */
#include "ClientSystem.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

SOCKET Socket(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

// Winsock's text for Code in the PC's own language, in UTF-8 as the console shows it, with the number.
std::string ErrorText(int Code) {
    wchar_t* text = nullptr;
    // The system allocates the text, hence the pointer's own address passed as the buffer and the
    // LocalFree below. When it has no text for Code, length is 0 and text stays null, which
    // LocalFree accepts.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(Code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string said;
    if (length > 0) {
        // Called first without a buffer to learn how many bytes are needed; as length leaves out
        // the terminating NUL, none ends up in the string.
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        said.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), said.data(), size, nullptr, nullptr);
    }
    LocalFree(text);
    // System messages usually end in a full stop and a line break, which would part the text from
    // its number: "refused it.\r\n" with code 10061 becomes "refused it (10061)".
    while (!said.empty() &&
           (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' || said.back() == '.')) {
        said.pop_back();
    }
    return (said.empty() ? std::string("Winsock error") : said) + " (" + std::to_string(Code) + ")";
}

// Has to follow the failed call directly, since a later Winsock call may replace the thread's last
// error.
TSocketStep FromLastError() {
    const int code = WSAGetLastError();
    TSocketStep step;
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) {
        step.Retry = true;
    } else {
        step.Error = ErrorText(code);
    }
    return step;
}

// Winsock is started once for the process, before its first call, and stays until the process ends.
bool StartWinsock(std::string& Error) {
    // The initialiser of a static runs once, even with several threads, and keeps what WSAStartup
    // returned; after a failure each later call reports that same code without trying again.
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        Error = ErrorText(started);
    }
    return started == 0;
}

} // namespace

void UseUtf8Console() {
    SetConsoleOutputCP(CP_UTF8);
}

std::tm LocalFields(std::time_t Time) {
    std::tm fields{};
    // Microsoft's localtime_s takes the result first and the time second, the reverse of
    // localtime_r.
    localtime_s(&fields, &Time);
    return fields;
}

std::vector<TSocketAddress> ResolveAddresses(const std::string& Host, const std::string& Port,
                                             std::string& Error) {
    if (!StartWinsock(Error)) {
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(Host.c_str(), Port.c_str(), &hints, &found);
    if (resolved != 0) {
        // On Windows getaddrinfo returns a Winsock error code, so ErrorText can describe it like
        // the others.
        Error = ErrorText(resolved);
        return {};
    }
    std::vector<TSocketAddress> addresses;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        addresses.push_back(
            {address->ai_family, address->ai_socktype, address->ai_protocol,
             std::string(reinterpret_cast<const char*>(address->ai_addr), address->ai_addrlen)});
    }
    ::freeaddrinfo(found);
    return addresses;
}

TClientSocket::TClientSocket(const TSocketAddress& Address) {
    if (!StartWinsock(error_)) {
        return;
    }
    // Not inherited by programs started later, as SOCK_CLOEXEC does elsewhere.
    const SOCKET socket = WSASocketW(Address.Family, Address.Type, Address.Protocol, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        error_ = ErrorText(WSAGetLastError());
        return;
    }
    u_long nonBlocking = 1;
    // handle_ is set only once this has succeeded, so the destructor does not close again a socket
    // closed here.
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        error_ = ErrorText(WSAGetLastError());
        closesocket(socket);
        return;
    }
    handle_ = static_cast<std::intptr_t>(socket);
}

TClientSocket::~TClientSocket() {
    if (Valid()) {
        closesocket(Socket(handle_));
    }
}

TSocketStep TClientSocket::Connect(const TSocketAddress& Address) {
    if (::connect(Socket(handle_), reinterpret_cast<const sockaddr*>(Address.Bytes.data()),
                  static_cast<int>(Address.Bytes.size())) == 0) {
        return {1, false, {}};
    }
    const int code = WSAGetLastError();
    // Winsock reports a non-blocking connect still under way as WSAEWOULDBLOCK, where POSIX has
    // EINPROGRESS.
    if (code == WSAEWOULDBLOCK) {
        return {0, true, {}};
    }
    return {0, false, ErrorText(code)};
}

std::string TClientSocket::ConnectResult() const {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(Socket(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        error = WSAGetLastError();
    }
    return error == 0 ? std::string() : ErrorText(error);
}

TSocketStep TClientSocket::Wait(bool Writable, int Milliseconds) const {
    // A refused connection shows as an error event, not as writable, on Winsock: both end the wait.
    WSAPOLLFD wanted{Socket(handle_), static_cast<short>(Writable ? POLLOUT : POLLIN), 0};
    const int ready = WSAPoll(&wanted, 1, Milliseconds);
    if (ready >= 0) {
        return {ready > 0 ? 1u : 0u, false, {}};
    }
    return {0, false, ErrorText(WSAGetLastError())};
}

TSocketStep TClientSocket::Send(const char* Bytes, std::size_t Size) const {
    const int count = ::send(Socket(handle_), Bytes, static_cast<int>(Size), 0);
    return count != SOCKET_ERROR ? TSocketStep{static_cast<std::size_t>(count), false, {}} : FromLastError();
}

TSocketStep TClientSocket::Receive(char* Buffer, std::size_t Size) const {
    const int count = ::recv(Socket(handle_), Buffer, static_cast<int>(Size), 0);
    return count != SOCKET_ERROR ? TSocketStep{static_cast<std::size_t>(count), false, {}} : FromLastError();
}
