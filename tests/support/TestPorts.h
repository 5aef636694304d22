#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Ports for the servers that tests start. None comes from the kernel's range for outgoing connections,
// which may hand a port to any client while its server is down (restarted after a kill), and each is held
// by a lock file for the life of the process, so that tests running at once (ctest -j, two runs of this
// user) never get the same one; a bind check skips ports that another user or program holds.
namespace test_ports {

struct TPortRange {
    uint16_t First;
    uint16_t Last;
};

// The range the kernel gives outgoing connections (net.ipv4.ip_local_port_range), read at run time.
inline TPortRange EphemeralRange() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    unsigned last = 0;
    if (in >> first >> last && first >= 1 && first <= last && last <= 65535) {
        return {static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
    }
    // Linux's default, where /proc cannot be read.
    return {32768, 60999};
}

// The ports a test may use: outside the ephemeral range, and from 10000 up while there are any there, so
// that the well-known services' ports are left alone.
inline std::vector<uint16_t> CandidatePorts(TPortRange ephemeral) {
    std::vector<uint16_t> ports;
    for (const unsigned lowest : {10000u, 1024u}) {
        for (unsigned port = lowest; port <= 65535; ++port) {
            if (port < ephemeral.First || port > ephemeral.Last) {
                ports.push_back(static_cast<uint16_t>(port));
            }
        }
        if (!ports.empty()) {
            break;
        }
    }
    return ports;
}

// A folder for the lock files that only this user may use: under $XDG_RUNTIME_DIR, or a folder of its own
// in /tmp. One that another user owns or may write in is refused, never used.
inline std::filesystem::path LockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path folder =
        runtime != nullptr && runtime[0] == '/'
            ? std::filesystem::path(runtime) / "doorlock-test-ports"
            : std::filesystem::path("/tmp") / ("doorlock-test-ports-" + std::to_string(geteuid()));
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make the test ports' folder " + folder.string() + ": " +
                                 std::strerror(errno));
    }
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        throw std::runtime_error("the test ports' folder " + folder.string() +
                                 " is not a folder of this user's alone (mode 0700)");
    }
    return folder;
}

// True when nothing on this machine holds the port: a bind to every address without SO_REUSEADDR fails
// also while a connection of an earlier server on it lingers.
inline bool PortBindsNow(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// The lock files of the ports this process was given, open (and so locked) until it ends.
class TPortLocks {
public:
    TPortLocks() : folder_(LockFolder()), candidates_(CandidatePorts(EphemeralRange())) {}
    // Each lock file goes with its lock, so that the folder keeps only the ports in use; a forked child
    // that ends leaves its parent's in place.
    ~TPortLocks() {
        for (const auto& [port, fd] : held_) {
            if (getpid() == owner_) {
                unlink(LockFile(port).c_str());
            }
            close(fd);
        }
    }
    TPortLocks(const TPortLocks&) = delete;
    TPortLocks& operator=(const TPortLocks&) = delete;

    // A port no other test of this user holds and nothing binds now; it stays this process's.
    uint16_t Take() {
        const std::lock_guard lock(mutex_);
        if (candidates_.empty()) {
            throw std::runtime_error(
                "no port for a test outside the kernel's range for outgoing connections");
        }
        // From a random place, so that processes starting together seldom try the same ports.
        const size_t start = std::uniform_int_distribution<size_t>(0, candidates_.size() - 1)(random_);
        for (size_t i = 0; i < candidates_.size(); ++i) {
            const uint16_t port = candidates_[(start + i) % candidates_.size()];
            const std::string name = LockFile(port);
            const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                continue;
            }
            // A second lock of the same file fails in this process too: no port is handed out twice. A
            // file its holder removed on its way out is no lock any more: the lock must be on the file
            // that is at the name now.
            if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !IsAtName(fd, name) || !PortBindsNow(port)) {
                close(fd);
                continue;
            }
            held_.emplace_back(port, fd);
            return port;
        }
        throw std::runtime_error("every port for tests is taken (lock files in " + folder_.string() + ")");
    }

private:
    std::string LockFile(uint16_t port) const {
        return (folder_ / (std::to_string(port) + ".lock")).string();
    }
    static bool IsAtName(int fd, const std::string& name) {
        struct stat open {};
        struct stat atName {};
        return fstat(fd, &open) == 0 && lstat(name.c_str(), &atName) == 0 && open.st_dev == atName.st_dev &&
               open.st_ino == atName.st_ino;
    }

    const pid_t owner_ = getpid();
    const std::filesystem::path folder_;
    const std::vector<uint16_t> candidates_;
    std::mutex mutex_;
    std::mt19937_64 random_{std::random_device{}()};
    std::vector<std::pair<uint16_t, int>> held_; // port, lock file
};

inline TPortLocks& PortLocks() {
    static TPortLocks locks;
    return locks;
}

} // namespace test_ports

// A port for a server under test: outside the kernel's ephemeral range, free now, and held for this
// process alone until it ends.
inline uint16_t FreeTcpPort() {
    return test_ports::PortLocks().Take();
}
