// doorlock-loadgen: clients of the door-lock protocol, each sending one request per connection as fast as
// the server answers; prints requests per second and the latency percentiles.
//
//   doorlock-loadgen --port P [--clients N] [--requests M | --seconds S] [--idle K] (--kind read|erase|issue
//                    | --request FILE)
//
// --idle K holds K connections open with half a request on each while the clients run.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both limits count as unset at 0 or below, and main then falls back to 10000 requests. With both
// set, whichever is reached first ends the run.
struct TOptions {
    uint16_t port = 8886;
    int clients = 8;
    long requests = 0;
    double seconds = 0;
    int idle = 0;
    // Held without the closing zero byte, which each client appends as it sends; not used for kind
    // issue.
    std::string request;
};

// The number makes each request distinct: 51 gives register B51, room 1 (51 % 50) and, being
// divisible by 3, IsCopy 1; 52 gives room 2 and IsCopy 0.
std::string IssueRequest(long n) {
    return "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>B" + std::to_string(n) +
           "</RegisterId><BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomCode>" +
           std::to_string(n % 50) +
           "</RoomCode><GuestName>Bench</GuestName><CheckInDate>2026-12-15</CheckInDate><CheckInTime>14:00:00"
           "</CheckInTime><CheckOutDate>2099-12-20</CheckOutDate><CheckOutTime>12:00:00</"
           "CheckOutTime><IsCopy>" +
           std::string(n % 3 == 0 ? "1" : "0") + "</IsCopy></DoorRequest>";
}

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request on a connection of its own; true when an answer ending in the zero byte came back.
bool Exchange(uint16_t port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) {
        return false;
    }
    size_t sent = 0;
    // A send may take only part of the request, so the loop goes on from the first unsent byte.
    // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a SIGPIPE
    // that would end the whole run.
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    bool answered = false;
    // The answer may come in pieces, which are dropped once searched for the zero byte. Its
    // ResultCode isn't looked at, so a refusal from the server counts as answered too.
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        if (std::memchr(buffer, '\0', static_cast<size_t>(n)) != nullptr) {
            answered = true;
            break;
        }
    }
    close(fd);
    return answered;
}

int Usage(const char* what) {
    std::fprintf(stderr, "doorlock-loadgen: %s\n", what);
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    std::string kind;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the loop's own index on, so the value isn't taken for an option next time round.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "doorlock-loadgen: %s needs a value\n", a.c_str());
                std::exit(64);
            }
            return argv[++i];
        };
        if (a == "--port") {
            options.port = static_cast<uint16_t>(std::stoi(value()));
        } else if (a == "--clients") {
            options.clients = std::stoi(value());
        } else if (a == "--requests") {
            options.requests = std::stol(value());
        } else if (a == "--seconds") {
            options.seconds = std::stod(value());
        } else if (a == "--idle") {
            options.idle = std::stoi(value());
        } else if (a == "--kind") {
            kind = value();
        } else if (a == "--request") {
            // A file that can't be opened leaves the request empty, which ends in the usage
            // message below unless --kind supplies one.
            std::ifstream in(value(), std::ios::binary);
            options.request.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            return Usage(("unknown option " + a).c_str());
        }
    }
    // Kinds read and erase replace a text loaded with --request; issue makes its text anew for
    // each request.
    if (kind == "read") {
        options.request = "<Request type=\"ReadCard\"/>";
    } else if (kind == "erase") {
        options.request = "<Request type=\"EraseCard\"/>";
    } else if (kind != "issue" && options.request.empty()) {
        return Usage("--kind read|erase|issue or --request FILE");
    }
    if (options.requests <= 0 && options.seconds <= 0) {
        options.requests = 10000;
    }

    // Opened before the clock starts and closed after it stops, so their set-up isn't measured.
    std::vector<int> idle;
    for (int i = 0; i < options.idle; ++i) {
        const int fd = Connect(options.port);
        if (fd < 0) {
            std::fprintf(stderr, "doorlock-loadgen: idle connection %d refused: %s\n", i,
                         std::strerror(errno));
            break;
        }
        // These 14 bytes hold no zero byte, so the request stays unfinished.
        send(fd, "<Request type=", 14, MSG_NOSIGNAL);
        idle.push_back(fd);
    }

    // Shared by the clients, so --requests is the total for all of them: with 10 requests and 8
    // clients, numbers 0 to 9 are sent and a client drawing 10 or more stops.
    std::atomic<long> next = 0;
    std::atomic<long> errors = 0;
    // One list per client lets the threads append without a lock; the outer vector must not be
    // resized while they run.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(options.clients));
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                      options.seconds > 0 ? options.seconds : 1e9));
    std::vector<std::thread> clients;
    for (int c = 0; c < options.clients; ++c) {
        clients.emplace_back([&, c] {
            for (;;) {
                const long n = next++;
                // Checked only between requests: one already begun at the deadline is still
                // finished and counted.
                if ((options.requests > 0 && n >= options.requests) || Clock::now() >= deadline) {
                    break;
                }
                const std::string body = kind == "issue" ? IssueRequest(n) : options.request;
                const auto begin = Clock::now();
                const bool ok = Exchange(options.port, body + '\0');
                const auto end = Clock::now();
                // A failed request uses up its number, isn't retried and leaves no latency.
                if (!ok) {
                    ++errors;
                    continue;
                }
                latencies[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::micro>(end - begin).count());
            }
        });
    }
    // The lists may be merged only once every client has ended.
    for (std::thread& t : clients) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (const int fd : idle) {
        close(fd);
    }

    std::vector<double> all;
    for (const auto& l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    // Takes the value at p times the count, rounded down: of 5 sorted values, 0.50 gives 2.5 and
    // so index 2, the third. The min keeps the index within the list.
    const auto percentile = [&](double p) {
        return all.empty()
                   ? 0.0
                   : all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
    };
    // Here requests and rps cover answered requests only; failed ones appear under errors.
    std::printf(
        "requests=%zu errors=%ld seconds=%.3f rps=%.1f p50_us=%.0f p99_us=%.0f max_us=%.0f idle=%zu\n",
        all.size(), errors.load(), elapsed, static_cast<double>(all.size()) / elapsed, percentile(0.50),
        percentile(0.99), all.empty() ? 0.0 : all.back(), idle.size());
    return errors.load() == 0 ? 0 : 1;
}
