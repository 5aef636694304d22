#include "TestPorts.h"

#include "TestPortClaims.h"

#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace test_ports {
namespace {

bool Outgoing(unsigned port, const std::vector<TPortRange>& ranges) {
    for (const TPortRange& range : ranges) {
        if (port >= range.First && port <= range.Last) {
            return true;
        }
    }
    return false;
}

// The ports a test may use: outside the ranges for outgoing connections, and from 10000 up while there are
// any there, so that the well-known services' ports are left alone.
std::vector<uint16_t> CandidatePorts(const std::vector<TPortRange>& outgoing) {
    std::vector<uint16_t> ports;
    for (const unsigned lowest : {10000u, 1024u}) {
        for (unsigned port = lowest; port <= 65535; ++port) {
            if (!Outgoing(port, outgoing)) {
                ports.push_back(static_cast<uint16_t>(port));
            }
        }
        if (!ports.empty()) {
            break;
        }
    }
    return ports;
}

class TPortLocks {
public:
    TPortLocks() : candidates_(CandidatePorts(OutgoingRanges())) {}

    // A port no other test of this user holds and nothing binds now; it stays this process's.
    uint16_t Take() {
        const std::lock_guard lock(mutex_);
        if (candidates_.empty()) {
            throw std::runtime_error(
                "no port for a test outside the system's range for outgoing connections");
        }
        // From a random place, so that processes starting together seldom try the same ports.
        const size_t start = std::uniform_int_distribution<size_t>(0, candidates_.size() - 1)(random_);
        for (size_t i = 0; i < candidates_.size(); ++i) {
            const uint16_t port = candidates_[(start + i) % candidates_.size()];
            if (!claims_.Claim(port)) {
                continue;
            }
            if (!PortBindsNow(port)) {
                claims_.Release(port);
                continue;
            }
            return port;
        }
        throw std::runtime_error("every port for tests is taken (lock files in " + claims_.Folder() + ")");
    }

private:
    TPortClaims claims_;
    const std::vector<uint16_t> candidates_;
    std::mutex mutex_;
    std::mt19937_64 random_{std::random_device{}()};
};

} // namespace
} // namespace test_ports

uint16_t FreeTcpPort() {
    static test_ports::TPortLocks locks;
    return locks.Take();
}
