// doorlock-baseline-server PORT: the bare framing of the door-lock protocol and nothing else (accept, read up
// to the zero byte, write a fixed answer and the zero byte, close), the yardstick of the server's own cost.
// One thread and an event loop: no thread per connection, and idle clients never hold up others.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace {

const std::string Answer =
    std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                "<ResultMessage>读卡成功</ResultMessage><CardNo>31</CardNo></DoorResponse>") +
    '\0';

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: doorlock-baseline-server PORT\n");
        return 64;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1024) != 0) {
        std::perror("doorlock-baseline-server");
        return 1;
    }
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, size_t> received; // bytes read so far per connection
    epoll_event ready[256];
    for (;;) {
        const int count = epoll_wait(poller, ready, 256, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (client < 0) {
                        break;
                    }
                    epoll_event clientEvent{};
                    clientEvent.events = EPOLLIN;
                    clientEvent.data.fd = client;
                    epoll_ctl(poller, EPOLL_CTL_ADD, client, &clientEvent);
                    received[client] = 0;
                }
                continue;
            }
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                continue;
            }
            bool done = n == 0;
            if (n > 0) {
                received[fd] += static_cast<size_t>(n);
                if (std::string_view(buffer, static_cast<size_t>(n)).find('\0') != std::string_view::npos) {
                    // The answer fits the socket's buffer at once.
                    send(fd, Answer.data(), Answer.size(), MSG_NOSIGNAL);
                    done = true;
                } else if (received[fd] > 16384) {
                    done = true;
                }
            }
            if (done) {
                received.erase(fd);
                close(fd); // also leaves the epoll set
            }
        }
    }
}
