#include "TestPortClaims.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace test_ports {
namespace {

// A folder for the lock files that only this user may use: under $XDG_RUNTIME_DIR, or a folder of its own
// in /tmp. One that another user owns or may write in is refused, never used.
std::filesystem::path LockFolder() {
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

bool IsAtName(int fd, const std::string& name) {
    struct stat open {};
    struct stat atName {};
    return fstat(fd, &open) == 0 && lstat(name.c_str(), &atName) == 0 && open.st_dev == atName.st_dev &&
           open.st_ino == atName.st_ino;
}

} // namespace

// The range the kernel gives outgoing connections (net.ipv4.ip_local_port_range).
std::vector<TPortRange> OutgoingRanges() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    unsigned last = 0;
    if (in >> first >> last && first >= 1 && first <= last && last <= 65535) {
        return {{static_cast<uint16_t>(first), static_cast<uint16_t>(last)}};
    }
    // Linux's default, where /proc cannot be read.
    return {{32768, 60999}};
}

bool PortBindsNow(uint16_t port) {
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

struct TPortClaims::TState {
    const pid_t Owner = getpid();
    std::filesystem::path Folder;
    std::vector<std::pair<uint16_t, int>> Held; // port, lock file

    std::string LockFile(uint16_t port) const { return (Folder / (std::to_string(port) + ".lock")).string(); }
};

TPortClaims::TPortClaims() : state_(std::make_unique<TState>()) {
    state_->Folder = LockFolder();
}

// Each lock file goes with its lock, so that the folder keeps only the ports in use; a forked child that
// ends leaves its parent's in place.
TPortClaims::~TPortClaims() {
    for (const auto& [port, fd] : state_->Held) {
        if (getpid() == state_->Owner) {
            unlink(state_->LockFile(port).c_str());
        }
        close(fd);
    }
}

bool TPortClaims::Claim(uint16_t port) {
    const std::string name = state_->LockFile(port);
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // A second lock of the same file fails in this process too: no port is handed out twice. A file its
    // holder removed on its way out is no lock any more: the lock must be on the file that is at the name
    // now.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !IsAtName(fd, name)) {
        close(fd);
        return false;
    }
    state_->Held.emplace_back(port, fd);
    return true;
}

// The file stays, unlocked: a holder that removed it could take another's lock away with it.
void TPortClaims::Release(uint16_t port) {
    auto& held = state_->Held;
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->first == port) {
            close(it->second);
            held.erase(it);
            return;
        }
    }
}

std::string TPortClaims::Folder() const {
    return state_->Folder.string();
}

} // namespace test_ports
