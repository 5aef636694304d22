/*
 * Lets the emulator tests reach the simulator from outside: as a child process, over its control
 * socket, through the loaded card libraries and as raw frames on a terminal. Each of the three
 * classes owns its descriptor or library handles and releases them in the destructor. A failed
 * open leaves a state that Connected, Loaded or Valid reports, so a caller has to ask first. Reads
 * keep to a deadline fixed at the call, so bytes that trickle in cannot stretch the limit.
 */
#include "EmulatorTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace emutest {

std::unique_ptr<TChildProcess> Started(const std::vector<std::string>& args, const fs::path& outputFile) {
    // args must hold at least the program path, since front() is taken from it; the rest become
    // its arguments. The child gets no extra environment entries.
    return std::make_unique<TChildProcess>(
        args.front(), std::vector<std::string>(args.begin() + 1, args.end()), std::vector<std::string>{},
        std::vector<int>{}, outputFile.string());
}

std::string SimulatorPath() {
    return std::string(DOORLOCK_BIN_DIR) + "/rf-encoder-sim";
}

ControlConnection::ControlConnection(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ControlConnection::~ControlConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ControlConnection::SendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE would
        // end the whole test program.
        const ssize_t written = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(written);
    }
}

std::optional<std::string> ControlConnection::ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered text is looked at before the clock. If "OK\nERR x\n" came in one read, the
        // first call returns OK and the second returns ERR x without touching the socket, even
        // with a limit of zero.
        const std::size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd_, POLLIN, 0};
        // The order matters: poll is reached only with a positive wait, because a negative one
        // would block without end. Less than a millisecond left is cut to 0 and counts as expired.
        if (fd_ < 0 || left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t received = ::read(fd_, buffer, sizeof buffer);
        if (received <= 0) {
            return std::nullopt;
        }
        buffered_.append(buffer, static_cast<std::size_t>(received));
    }
}

// With no listener both calls return at once, so this can be polled while the simulator is still
// starting.
std::string Control(const fs::path& socket, const std::string& command) {
    ControlConnection connection(socket);
    connection.SendRaw(command + "\n");
    return connection.ReadLine().value_or("<no answer>");
}

VendorLibraries::VendorLibraries(const fs::path& folder, const std::string& iniText) {
    const fs::path bin = DOORLOCK_BIN_DIR;
    for (const char* name : {"libscRFwt7.so", "libscRFwt8.so"}) {
        // A fresh file, never one rewritten in place under a library that is still mapped.
        std::error_code error;
        fs::remove(folder / name, error);
        fs::copy_file(bin / name, folder / name, error);
        if (error) {
            error_ = std::string("cannot copy ") + name + ": " + error.message();
            return;
        }
    }
    WriteFileBytes(folder / "scRFwt.ini", iniText);
    // RTLD_NOW brings unresolved symbols to light here instead of at a first call, and RTLD_LOCAL
    // keeps the names of one library out of the other's symbol lookup.
    library7_ = ::dlopen((folder / "libscRFwt7.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    library8_ = ::dlopen((folder / "libscRFwt8.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library7_ == nullptr || library8_ == nullptr) {
        error_ = ::dlerror();
        return;
    }
    const auto resolve = [&](void* library, auto& entry, const char* name) {
        // The cast target comes from the member passed in, so the signature stands only in the
        // header's aliases. Missing names are collected in error_, which makes Loaded() false.
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(library, name));
        if (entry == nullptr) {
            error_ += std::string("missing ") + name + "; ";
        }
    };
    resolve(library7_, OPEN_COM, "OPEN_COM");
    resolve(library7_, CLOSE_COM, "CLOSE_COM");
    resolve(library7_, myRFGuestCard, "myRFGuestCard");
    resolve(library7_, ReadCardID, "ReadCardID");
    resolve(library7_, WriteCardXX, "WriteCardXX");
    resolve(library8_, ReadSysPasCard, "ReadSysPasCard");
}

VendorLibraries::~VendorLibraries() {
    // The port is closed while the library is still mapped; the pointer is null when loading
    // stopped early.
    if (CLOSE_COM != nullptr) {
        CLOSE_COM();
    }
    if (library7_ != nullptr) {
        ::dlclose(library7_);
    }
    if (library8_ != nullptr) {
        ::dlclose(library8_);
    }
}

std::pair<std::int32_t, std::string> VendorLibraries::ReadCardIdText() const {
    // Filled with a non-NUL byte, so a call that writes nothing yields 100 characters of filler
    // and not an empty text.
    std::vector<char> buffer(100, '\x7F');
    const std::int32_t code = ReadCardID(buffer.data());
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return {code, std::string(buffer.begin(), end)};
}

RawTerminal::RawTerminal(const fs::path& device) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    // Raw mode stops echo and newline translation, which would alter binary frames.
    if (fd_ >= 0 && ::tcgetattr(fd_, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(fd_, TCSANOW, &settings);
    }
}

RawTerminal::~RawTerminal() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RawTerminal::Write(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        const ssize_t written = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EAGAIN) {
            pollfd ready{fd_, POLLOUT, 0};
            ::poll(&ready, 1, 100);
        } else {
            return;
        }
    }
}

std::vector<rfwire::Frame> RawTerminal::ReadFrames(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<rfwire::Frame> frames;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // May return more than count frames, as one read can complete several, and fewer when time
    // runs out or the read fails.
    while (frames.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd_, POLLIN, 0};
        if (fd_ < 0 || left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::uint8_t buffer[1024];
        const ssize_t received = ::read(fd_, buffer, sizeof buffer);
        if (received <= 0) {
            break;
        }
        // The same parser takes the bytes of successive reads and calls in order, so a frame may
        // arrive split.
        for (rfwire::Frame& frame : parser_.Feed(std::span(buffer, static_cast<std::size_t>(received)))) {
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

std::vector<std::uint8_t> Encode(rfwire::Command command, std::uint8_t sequence, const std::string& data) {
    // The result is dereferenced unchecked, so data has to be something EncodeFrame accepts.
    return *rfwire::EncodeFrame({static_cast<std::uint8_t>(command), sequence, data});
}

std::vector<std::uint8_t> EncodeReply(std::uint8_t command, std::uint8_t sequence, const std::string& data) {
    return *rfwire::EncodeFrame({static_cast<std::uint8_t>(command | rfwire::kReplyFlag), sequence, data});
}

} // namespace emutest
