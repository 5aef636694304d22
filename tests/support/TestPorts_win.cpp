#include "TestPortClaims.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
// winsock2.h before windows.h, which would bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace test_ports {
namespace {

// A folder in the user's own temporary folder, whose access list lets in the user alone. Under Wine each
// prefix has a temporary folder of its own: tests in another prefix are kept off a port by the bind check
// alone.
std::filesystem::path LockFolder() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        throw std::runtime_error("no temporary folder for the test ports: error " +
                                 std::to_string(GetLastError()));
    }
    const std::filesystem::path folder = std::filesystem::path(temp) / "doorlock-test-ports";
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        throw std::runtime_error("cannot make the test ports' folder " + folder.string() + ": error " +
                                 std::to_string(GetLastError()));
    }
    return folder;
}

struct TSockets {
    TSockets() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            throw std::runtime_error("WSAStartup failed for the test ports");
        }
    }
    ~TSockets() { WSACleanup(); }
};

} // namespace

// Windows gives outgoing connections 49152-65535 unless told otherwise. Under Wine the sockets are the
// build machine's, whose range Wine shows on drive Z: with the rest of its files.
std::vector<TPortRange> OutgoingRanges() {
    std::vector<TPortRange> ranges{{49152, 65535}};
    std::ifstream in("Z:/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    unsigned last = 0;
    if (in >> first >> last && first >= 1 && first <= last && last <= 65535) {
        ranges.push_back({static_cast<uint16_t>(first), static_cast<uint16_t>(last)});
    }
    return ranges;
}

bool PortBindsNow(uint16_t port) {
    static const TSockets sockets;
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        return false;
    }
    // A port that a listener holds for its exclusive use refuses any other bind.
    BOOL exclusive = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    closesocket(socket);
    return bound;
}

// A lock file is opened without sharing and deleted with its last handle: it stands there exactly while a
// process holds it, one that ended without closing it included.
struct TPortClaims::TState {
    std::filesystem::path Folder;
    std::vector<std::pair<uint16_t, HANDLE>> Held;
};

TPortClaims::TPortClaims() : state_(std::make_unique<TState>()) {
    state_->Folder = LockFolder();
}

TPortClaims::~TPortClaims() {
    for (const auto& [port, handle] : state_->Held) {
        CloseHandle(handle);
    }
}

bool TPortClaims::Claim(uint16_t port) {
    const std::filesystem::path name = state_->Folder / (std::to_string(port) + ".lock");
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    state_->Held.emplace_back(port, handle);
    return true;
}

void TPortClaims::Release(uint16_t port) {
    auto& held = state_->Held;
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->first == port) {
            CloseHandle(it->second);
            held.erase(it);
            return;
        }
    }
}

std::string TPortClaims::Folder() const {
    return state_->Folder.string();
}

} // namespace test_ports
