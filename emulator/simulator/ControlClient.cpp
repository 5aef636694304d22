/*
 * Connects to a simulator's control socket and holds a strictly alternating conversation with it:
 * one line out, one line back, and no next command until the answer has been printed. Connect
 * yields a plain descriptor, Connection takes it over for the rest of the call, and the exchange
 * lambda pairs SendLine with ReadLine. A failed exchange ends the run at once, while an answer
 * that does not begin with OK just changes the exit status.
 */
#include "ControlClient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace rfsim {
namespace {

// Bounds one wait for bytes rather than a whole answer: ReadLine starts it afresh after each chunk
// it receives.
constexpr int kAnswerTimeoutMs = 5000;

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    // A copy would close the same descriptor twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool SendLine(const std::string& line) {
        std::string text = line + '\n';
        std::size_t sent = 0;
        while (sent < text.size()) {
            // MSG_NOSIGNAL turns a hung-up peer into an error return; without it SIGPIPE would end
            // the process. send may take just part of the text, so the loop goes on from sent.
            const ssize_t written = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(written);
        }
        return true;
    }

    // Empty when the simulator hung up or stayed silent.
    std::optional<std::string> ReadLine() {
        for (;;) {
            const std::size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                // Bytes after the line end stay for the next call: with "OK\nERR x\n" buffered,
                // this call returns "OK" and leaves "ERR x\n".
                buffered_.erase(0, end + 1);
                return line;
            }
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, kAnswerTimeoutMs);
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t received = ::read(fd_, buffer, sizeof buffer);
            if (received < 0 && errno == EINTR) {
                continue;
            }
            if (received <= 0) {
                return std::nullopt;
            }
            buffered_.append(buffer, static_cast<std::size_t>(received));
        }
    }

private:
    int fd_;
    std::string buffered_;
};

int Connect(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its NUL, so one that exactly fills sun_path is refused too.
    if (socketPath.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "rf-encoder-sim: control socket path too long: %s\n", socketPath.c_str());
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "rf-encoder-sim: cannot reach %s: %s\n", socketPath.c_str(),
                     std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

} // namespace

int SendControlCommands(const std::string& socketPath, const std::vector<std::string>& words) {
    const int fd = Connect(socketPath);
    if (fd < 0) {
        return 2;
    }
    Connection connection(fd);
    std::vector<std::string> commands;
    if (!words.empty()) {
        std::string command;
        for (const std::string& word : words) {
            // The words card and A1 become the single line "card A1".
            command += (command.empty() ? "" : " ") + word;
        }
        commands.push_back(command);
    }
    bool allOk = true;
    const auto exchange = [&](const std::string& command) {
        if (!connection.SendLine(command)) {
            std::fprintf(stderr, "rf-encoder-sim: the simulator hung up\n");
            return false;
        }
        const auto answer = connection.ReadLine();
        if (!answer) {
            std::fprintf(stderr, "rf-encoder-sim: no answer from the simulator\n");
            return false;
        }
        std::cout << *answer << '\n' << std::flush;
        // One bad answer keeps the status at 1 even if later ones are OK.
        allOk = allOk && answer->starts_with("OK");
        return true;
    };
    if (!commands.empty()) {
        if (!exchange(commands.front())) {
            return 2;
        }
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!exchange(line)) {
                return 2;
            }
        }
    }
    return allOk ? 0 : 1;
}

} // namespace rfsim
