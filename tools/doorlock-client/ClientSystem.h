#pragma once

// What the client asks of the system: the local time, and its one TCP connection, non-blocking so that
// every wait ends at the request's deadline. The calls of each system live in ClientSystem_unix.cpp and
// ClientSystem_win.cpp; the waiting, the retries and the texts the user reads are DoorlockClient.cpp's.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The console, where there is one, shows the UTF-8 the client prints (the answers come so over the wire).
void UseUtf8Console();

// The local calendar fields of Time.
std::tm LocalFields(std::time_t Time);

// One address a name resolved to, as the system gave it (its bytes kept as they are).
struct TSocketAddress {
    int Family = 0;
    int Type = 0;
    int Protocol = 0;
    std::string Bytes;
};

// The outcome of one call: Count bytes moved, or nothing yet and Retry when the call would block or was
// interrupted, or Error, the system's reason as it comes.
struct TSocketStep {
    std::size_t Count = 0;
    bool Retry = false;
    std::string Error;
};

// The addresses of Host at Port for a TCP stream; empty with Error set when the name is not found.
std::vector<TSocketAddress> ResolveAddresses(const std::string& Host, const std::string& Port,
                                             std::string& Error);

class TClientSocket {
public:
    // A non-blocking socket for Address; Error() says why when none could be made.
    explicit TClientSocket(const TSocketAddress& Address);
    ~TClientSocket();
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    bool Valid() const { return handle_ != NoHandle; }
    const std::string& Error() const { return error_; }

    // Starts connecting: Count 1 when connected at once, Retry while it goes on, else Error.
    TSocketStep Connect(const TSocketAddress& Address);
    // After a connection in progress has become writable: empty when it was made, else the reason.
    std::string ConnectResult() const;
    // Waits up to Milliseconds for the socket to become writable (or readable): Count 1 when it did, 0 when
    // the time ran out or a signal came, else Error.
    TSocketStep Wait(bool Writable, int Milliseconds) const;
    TSocketStep Send(const char* Bytes, std::size_t Size) const;
    // Count 0 without Retry or Error: the server closed the connection.
    TSocketStep Receive(char* Buffer, std::size_t Size) const;

private:
    static constexpr std::intptr_t NoHandle = -1;
    std::intptr_t handle_ = NoHandle;
    std::string error_;
};
