#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What FreeTcpPort needs from the system, one twin per platform (TestPorts_unix.cpp, TestPorts_win.cpp).
namespace test_ports {

struct TPortRange {
    uint16_t First;
    uint16_t Last;
};

// The ranges the system gives outgoing connections, read at run time.
std::vector<TPortRange> OutgoingRanges();

// True when nothing on this machine holds the port: a bind to every address without address reuse fails
// also while a connection of an earlier server on it lingers.
bool PortBindsNow(uint16_t port);

// The lock files of the ports this process claimed, in a folder of this user's alone, held until it ends.
class TPortClaims {
public:
    TPortClaims();
    ~TPortClaims();
    TPortClaims(const TPortClaims&) = delete;
    TPortClaims& operator=(const TPortClaims&) = delete;

    // True when no other test of this user holds the port, which is this process's from now on; a port
    // claimed already in this process is refused too.
    bool Claim(uint16_t port);
    void Release(uint16_t port);
    // The folder of the lock files, for messages.
    std::string Folder() const;

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

} // namespace test_ports
