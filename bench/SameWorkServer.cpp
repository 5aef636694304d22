// doorlock-samework-server PORT FOLDER: the work the server does for one ReadCard and nothing more, written
// as plainly as a small C program would, the yardstick of what the server adds to it:
//   - a fixed pool of threads, each waiting in accept itself and serving one connection at a time;
//   - the request read up to its zero byte;
//   - FOLDER/libscRFwt7.so loaded once, OPEN_COM(1) at start (scRFwt.ini beside the library maps COM1),
//     then ReadCardID per request under one lock, as the server holds its encoder lock around it;
//   - the server's five daily-log entries per ReadCard, each in FOLDER/yyyymmdd.LOG opened for append,
//     written in one write with its stamp and closed (GBK texts converted once at start);
//   - the server's answer with its zero byte, then a plain close.
// Every request is taken for a ReadCard. The drain before close is left out: it is one of the costs the
// server is measured for beside this program.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int WorkerCount = 64;      // more than the benchmark's clients, so none waits for a thread
constexpr size_t MaxRequest = 16384; // the server's limit for a request without its zero byte
constexpr size_t CardIdBufferSize = 100;

using TReadCardId = int32_t (*)(char*);

std::string folder;
TReadCardId readCardId = nullptr;
std::mutex encoder;

// The log's fixed texts in GBK, as the server writes them.
std::string received, running, driverRead, readDone, readFailed, finished;

std::string Gbk(const char* utf8) {
    iconv_t converter = iconv_open("GBK", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        std::perror("doorlock-samework-server: iconv_open");
        std::exit(1);
    }
    std::string in(utf8);
    std::string out(in.size() * 2, '\0');
    char* from = in.data();
    char* to = out.data();
    size_t fromLeft = in.size();
    size_t toLeft = out.size();
    if (iconv(converter, &from, &fromLeft, &to, &toLeft) == static_cast<size_t>(-1)) {
        std::perror("doorlock-samework-server: iconv");
        std::exit(1);
    }
    iconv_close(converter);
    out.resize(out.size() - toLeft);
    return out;
}

void Log(const std::string& body) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d", &local);
    const std::string path = folder + day + ".LOG";
    const std::string entry = stamp + body + "\r\n";
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 || write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
        std::fprintf(stderr, "doorlock-samework-server: %s: %s\n", path.c_str(), std::strerror(errno));
    }
    if (fd >= 0) {
        close(fd);
    }
}

void Serve(int client) {
    std::string request;
    char chunk[4096];
    for (;;) {
        const ssize_t n = recv(client, chunk, std::min(sizeof chunk, MaxRequest + 1 - request.size()), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(client);
            return;
        }
        const char* zero = static_cast<const char*>(memchr(chunk, '\0', static_cast<size_t>(n)));
        if (zero != nullptr) {
            request.append(chunk, static_cast<size_t>(zero - chunk));
            break;
        }
        request.append(chunk, static_cast<size_t>(n));
        if (request.size() > MaxRequest) {
            close(client);
            return;
        }
    }
    Log(received + request);
    Log(running);
    long long cardNo = 0;
    bool read = false;
    {
        std::lock_guard lock(encoder);
        char identifier[CardIdBufferSize] = {};
        read = (readCardId(identifier) & 0xFFFF) == 0;
        if (read) {
            cardNo = strtoll(identifier, nullptr, 16);
            Log(driverRead + std::to_string(cardNo));
        } else {
            Log(readFailed);
        }
    }
    Log(read ? readDone + std::to_string(cardNo) : readFailed);
    const std::string answer = std::string("<DoorResponse><RequestID></RequestID><ResultCode>") +
                               (read ? "200" : "500") + "</ResultCode><ResultMessage>" +
                               (read ? "读卡成功" : "读卡失败") + "</ResultMessage><CardNo>" +
                               std::to_string(cardNo) + "</CardNo></DoorResponse>" + '\0';
    send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    Log(finished);
    close(client);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: doorlock-samework-server PORT FOLDER\n");
        return 64;
    }
    std::signal(SIGPIPE, SIG_IGN);
    folder = argv[2];
    if (folder.back() != '/') {
        folder += '/';
    }
    received = Gbk("收到消息: \r\n");
    running = Gbk("执行操作->");
    driverRead = Gbk("读卡成功,卡号为:");
    readDone = Gbk("读卡成功，卡号为：");
    readFailed = Gbk("读卡失败");
    finished = Gbk("完成一次操作");

    const std::string libraryPath = folder + "libscRFwt7.so";
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "doorlock-samework-server: %s\n", dlerror());
        return 1;
    }
    using TOpenCom = int32_t (*)(int32_t);
    const auto openCom = reinterpret_cast<TOpenCom>(dlsym(library, "OPEN_COM"));
    readCardId = reinterpret_cast<TReadCardId>(dlsym(library, "ReadCardID"));
    if (openCom == nullptr || readCardId == nullptr) {
        std::fprintf(stderr, "doorlock-samework-server: %s lacks OPEN_COM or ReadCardID\n",
                     libraryPath.c_str());
        return 1;
    }
    if (openCom(1) != 0) {
        std::fprintf(stderr, "doorlock-samework-server: OPEN_COM(1) failed; see %sscRFwt.ini\n",
                     folder.c_str());
        return 1;
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1024) != 0) {
        std::perror("doorlock-samework-server");
        return 1;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < WorkerCount; ++i) {
        workers.emplace_back([listener] {
            for (;;) {
                const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    Serve(client);
                } else if (errno != EINTR && errno != ECONNABORTED) {
                    std::perror("doorlock-samework-server: accept4");
                    sleep(1); // out of descriptors, most likely: wait for some to close
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}
