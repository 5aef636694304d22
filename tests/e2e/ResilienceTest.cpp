// The server under faults, load and hostile clients: each test starts a complete installation of its own.
#include "EndToEndSupport.h"
#include "ProgramRun.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

const std::string CardRead = Answer("200", "读卡成功", "31");

// A field of /proc/PID/status, such as VmSize (in kB) or Threads; -1 when it cannot be read.
long ProcessStatus(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// ThreadSanitizer starts a thread of its own with the first thread a program makes; it carries the
// program's name.
#if defined(__has_feature)
#define DOORLOCK_HAS_FEATURE(name) __has_feature(name)
#else
#define DOORLOCK_HAS_FEATURE(name) 0
#endif
#if defined(__SANITIZE_THREAD__) || DOORLOCK_HAS_FEATURE(thread_sanitizer)
constexpr long SanitizerThreads = 1;
#else
constexpr long SanitizerThreads = 0;
#endif

// Threads named after the program: the main thread, the accepting thread and one per connection; Qt's
// pool threads, which come and go on their own, carry other names. Only for a program that has started
// its accepting thread.
long ProgramThreads(pid_t pid) {
    long count = -SanitizerThreads;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "ostrel-doorlock" ? 1 : 0;
    }
    return count;
}

long CountEntries(const std::vector<std::string>& entries, const std::string& text) {
    return std::count(entries.begin(), entries.end(), text);
}

// A connection that is opened without waiting for the server to accept it and then sends nothing.
class TSilentConnection {
public:
    explicit TSilentConnection(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~TSilentConnection() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    TSilentConnection(const TSilentConnection&) = delete;
    TSilentConnection& operator=(const TSilentConnection&) = delete;
    bool Open() const { return fd_ >= 0; }

    // Waits for the connection, sends the request and waits for the answer; every wait bounded by limit.
    std::optional<std::string> Exchange(const std::string& request, std::chrono::milliseconds limit) {
        const auto deadline = TClock::now() + limit;
        const auto left = [&] {
            return static_cast<int>(std::max<long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count()));
        };
        pollfd writable{fd_, POLLOUT, 0};
        if (poll(&writable, 1, left()) <= 0) {
            return std::nullopt;
        }
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return std::nullopt;
        }
        std::string received;
        for (;;) {
            pollfd readable{fd_, POLLIN, 0};
            if (poll(&readable, 1, left()) <= 0) {
                return std::nullopt;
            }
            char chunk[512];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return received;
            }
            received.append(chunk, static_cast<size_t>(n));
            if (received.back() == '\0') {
                return received;
            }
        }
    }

private:
    int fd_ = -1;
};

// The client line of run.sh's issue example, as it printed it; empty when there is none.
std::string PrintedIssueLine(const std::string& output) {
    const auto at = output.find("doorlock-client");
    const auto issue = output.find(" issue ", at == std::string::npos ? 0 : at);
    if (issue == std::string::npos) {
        return {};
    }
    const auto begin = output.rfind('\n', issue) + 1;
    return output.substr(begin, output.find('\n', issue) - begin);
}

TEST(RunCommandTest, ItsExampleEndsAfterTodayAndASecondRunOnTheSameFolderIsRefused) {
    TTempFolder folder;
    const uint16_t port = FreeTcpPort();
    WriteFileBytes(folder.Path() / "Option.ini",
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
    const std::string script = std::string(DOORLOCK_SOURCE_DIR) + "/scripts/run.sh";
    const std::vector<std::string> environment = {"DOORLOCK_RUN_DIR=" + folder.Path().string(),
                                                  std::string("DOORLOCK_BIN_DIR=") + DOORLOCK_BIN_DIR};
    const std::string cardRead = Answer("200", "读卡成功", "2712847316");

    // As from a shell without a login session: no XDG_RUNTIME_DIR.
    const fs::path printed = folder.Path() / "run.sh.out";
    TChildProcess first("/usr/bin/env", {"-u", "XDG_RUNTIME_DIR", "/bin/bash", script}, environment, {},
                        printed.string());
    ASSERT_TRUE(WaitUntil([&] { return Exchange(port, ReadRequest, 5s) == cardRead; }, 30s));

    // The example it prints issues a card that ends after today, and Qt finds its runtime folder.
    ASSERT_TRUE(WaitUntil([&] { return !PrintedIssueLine(ReadFileBytes(printed)).empty(); }, 10s))
        << ReadFileBytes(printed);
    const std::string output = ReadFileBytes(printed);
    EXPECT_EQ(output.find("XDG_RUNTIME_DIR"), std::string::npos) << output;
    const std::string issue = PrintedIssueLine(output);
    const auto checkOut = issue.find("--check-out \"");
    ASSERT_NE(checkOut, std::string::npos) << issue;
    const std::string until = issue.substr(checkOut + 13, 19);
    const std::time_t now = std::time(nullptr);
    char today[32];
    std::strftime(today, sizeof today, "%Y-%m-%d 23:59:59", std::localtime(&now));
    EXPECT_GT(until, std::string(today)) << issue;
    const TProgramRun issued =
        RunProgram("/bin/sh", {"-c", "cd '" + std::string(DOORLOCK_SOURCE_DIR) + "' && " + issue}, 30s);
    EXPECT_EQ(issued.ExitCode, 0) << issue << "\n" << issued.Out << issued.Err;

    TChildProcess second("/bin/bash", {script}, environment);
    const std::optional<int> refused = second.WaitForExit(30s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(*refused, 0);

    EXPECT_EQ(Exchange(port, ReadRequest, 10s), cardRead);
    EXPECT_EQ(Exchange(port, ReadRequest, 10s), cardRead);
    EXPECT_TRUE(first.Running());

    first.Signal(SIGTERM);
    EXPECT_TRUE(first.WaitForExit(20s).has_value());
    TSocketClient after;
    EXPECT_FALSE(after.ConnectTcp(port)); // the server went with the run command
}

TEST(ShutdownTest, SigtermWithTenRequestsQueuedEndsPromptlyAndAnswersTheOneInsideTheEncoder) {
    TRuntimeFolder folder;
    ASSERT_TRUE(folder.StartSimulator({"--delay", "1000"}));
    TChildProcess& server = folder.StartServer();
    ASSERT_TRUE(folder.WaitListening());

    std::vector<std::optional<std::string>> answers(10);
    std::vector<std::thread> clients;
    for (auto& answer : answers) {
        clients.emplace_back([&] { answer = Exchange(folder.Port(), ReadRequest, 20s); });
    }
    // Every request is read and has asked for the encoder; the first is inside its 1 s run.
    ASSERT_TRUE(WaitUntil([&] { return CountEntries(folder.LogEntries(), "执行操作->") == 10; }, 10s));
    const auto signalled = TClock::now();
    server.Signal(SIGTERM);
    const std::optional<int> code = server.WaitForExit(15s);
    const auto took = TClock::now() - signalled;
    for (auto& client : clients) {
        client.join();
    }

    std::cout << "[ measured ] shutdown took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(code, std::optional<int>(0));
    EXPECT_LT(took, 7s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const long answered = std::count(answers.begin(), answers.end(), std::optional<std::string>(CardRead));
    const long unanswered = std::count(answers.begin(), answers.end(), std::optional<std::string>(""));
    EXPECT_GE(answered, 1);
    EXPECT_EQ(answered + unanswered, 10);
    // Every card read has its answer, and no abandoned request reached the encoder.
    EXPECT_EQ(CountEntries(folder.LogEntries(), "读卡成功,卡号为:31"), answered);
    EXPECT_EQ(CountEntries(folder.LogEntries(), "完成一次操作"), answered);
}

TEST(ShutdownTest, SigtermDuringStartUpEndsTheProgramInOrderWithExitCodeZero) {
    // No program acts on a signal before its first instruction, and the loader alone takes tens of
    // milliseconds on a loaded machine; so the program starts with the stop signals held, as a launcher may
    // leave them, and a signal sent before main arrives at its first act.
    struct TStopRow {
        int delayMs;
        int signal;
        const char* line;
    };
    const std::vector<TStopRow> rows = {
        {0, SIGTERM, "收到信号SIGTERM，程序正常结束(退出码0)"},
        {10, SIGINT, "收到信号SIGINT，程序正常结束(退出码0)"},
        {30, SIGTERM, "收到信号SIGTERM，程序正常结束(退出码0)"},
        {80, SIGINT, "收到信号SIGINT，程序正常结束(退出码0)"},
        {200, SIGTERM, "收到信号SIGTERM，程序正常结束(退出码0)"},
    };
    for (const TStopRow& row : rows) {
        SCOPED_TRACE(std::string(row.line) + " " + std::to_string(row.delayMs) + " ms after start");
        TRuntimeFolder folder;
        TChildProcess& server = folder.StartServer({"QT_QPA_PLATFORM=offscreen"}, {SIGTERM, SIGINT});
        std::this_thread::sleep_for(std::chrono::milliseconds(row.delayMs));
        server.Signal(row.signal);
        EXPECT_EQ(server.WaitForExit(15s), std::optional<int>(0));
        // A stop that came before the log was made leaves none; once there is a log, its last entry says
        // that the run ended in order, and why.
        const std::vector<std::string> entries = folder.LogEntries();
        if (!entries.empty()) {
            EXPECT_EQ(entries.back(), row.line) << ::testing::PrintToString(entries);
            EXPECT_EQ(CountEntries(entries, row.line), 1);
        }
    }
}

TEST(ListenerResourcesTest, ClosedConnectionsGiveBackTheirThreadsWithoutAFurtherConnection) {
    TRuntimeFolder folder;
    ASSERT_TRUE(folder.StartSimulator());
    TChildProcess& server = folder.StartServer();
    ASSERT_TRUE(folder.WaitListening());
    const pid_t pid = server.Pid();

    const auto openAndClose = [&](int count) {
        // The main and the accepting thread only: earlier connections, the probe's included, have ended.
        const long threadsBefore = 2;
        if (!WaitUntil([&] { return ProgramThreads(pid) <= threadsBefore; }, 30s)) {
            return false;
        }
        std::vector<std::unique_ptr<TSocketClient>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<TSocketClient>());
            if (!clients.back()->ConnectTcp(folder.Port())) {
                return false;
            }
        }
        // Every connection has its thread before any is closed.
        if (!WaitUntil([&] { return ProgramThreads(pid) >= threadsBefore + count; }, 30s)) {
            return false;
        }
        clients.clear();
        return WaitUntil([&] { return ProgramThreads(pid) <= threadsBefore; }, 30s);
    };
    // A first round lets the allocator set up what it keeps for good; one more connection frees what a
    // listener that joins late still holds.
    ASSERT_TRUE(openAndClose(400));
    ASSERT_EQ(Exchange(folder.Port(), ReadRequest), CardRead);
    std::this_thread::sleep_for(200ms);
    const long baselineKb = ProcessStatus(pid, "VmSize");

    ASSERT_TRUE(openAndClose(400));
    // 400 thread stacks of 8 MB are 3.2 GB; what may stay is at most half of that: the allocator's arenas
    // (up to 16 of 64 MB on two cores, made as threads contend) and a small cache of stacks.
    const long allowedKb = baselineKb + 1600 * 1024;
    EXPECT_TRUE(WaitUntil([&] { return ProcessStatus(pid, "VmSize") <= allowedKb; }, 20s))
        << "VmSize " << ProcessStatus(pid, "VmSize") << " kB, before " << baselineKb << " kB";
    std::this_thread::sleep_for(3s); // what the joined threads give back settles
    std::cout << "[ measured ] VmSize " << baselineKb << " kB before, " << ProcessStatus(pid, "VmSize")
              << " kB after 400 connections\n";
}

struct TDescriptorRow {
    const char* name;
    std::string limits; // prlimit's --nofile=SOFT:HARD
    int silent;         // silent connections opened before the client
    bool allHeld;       // the server holds every one of them
    bool idleClosed;    // the server has to close idle connections to serve the client
};

TEST(ListenerResourcesTest, SilentConnectionsBeyondTheDescriptorLimitLockNoClientOut) {
    const std::vector<TDescriptorRow> rows = {
        {"soft limit 1024, hard limit above", "--nofile=1024:20000", 1100, true, false},
        // The same pressure, smaller: the server cannot raise its limit and has to make room.
        {"soft and hard limit 256", "--nofile=256:256", 300, false, true},
    };
    for (const TDescriptorRow& row : rows) {
        SCOPED_TRACE(row.name);
        TRuntimeFolder folder;
        ASSERT_TRUE(folder.StartSimulator());
        folder.StartServer({"QT_QPA_PLATFORM=offscreen"}, {}, {"/usr/bin/prlimit", row.limits, "--"});
        ASSERT_TRUE(folder.WaitListening());
        const pid_t pid = folder.Server()->Pid();

        // One at a time, so that each reaches the server rather than a full queue.
        std::vector<std::unique_ptr<TSocketClient>> silent;
        for (int i = 0; i < row.silent; ++i) {
            silent.push_back(std::make_unique<TSocketClient>());
            ASSERT_TRUE(silent.back()->ConnectTcp(folder.Port()));
        }
        if (row.allHeld) {
            EXPECT_TRUE(WaitUntil([&] { return ProgramThreads(pid) >= row.silent; }, 30s))
                << ProgramThreads(pid) << " threads";
        }
        TSilentConnection client(folder.Port());
        EXPECT_EQ(client.Exchange(ReadRequest, 60s), CardRead);
        const auto entries = folder.LogEntries();
        const bool closedIdle = std::any_of(entries.begin(), entries.end(), [](const std::string& entry) {
            return entry.find("个最久未发送数据的连接") != std::string::npos;
        });
        EXPECT_EQ(closedIdle, row.idleClosed);
    }
}

TEST(EncoderLinkTest, AnEncoderThatWentAwayAndCameBackIsServedAgain) {
    TRuntimeFolder folder;
    ASSERT_TRUE(folder.StartSimulator());
    folder.StartServer();
    ASSERT_TRUE(folder.WaitListening());
    ASSERT_EQ(Exchange(folder.Port(), ReadRequest), CardRead);

    folder.StopSimulator(); // the cable pulled
    EXPECT_EQ(Exchange(folder.Port(), ReadRequest), Answer("500", "读卡失败", "0"));
    ASSERT_TRUE(folder.StartSimulator()); // and plugged in again on the same path

    int attempts = 0;
    bool served = false;
    while (!served && attempts < 3) {
        ++attempts;
        served = Exchange(folder.Port(), ReadRequest) == CardRead;
    }
    EXPECT_TRUE(served) << "not served within three requests";
    EXPECT_EQ(CountEntries(folder.LogEntries(), "串口打开成功:COM1"), 2);
}

TEST(ListenerFailureTest, ATakenPortWritesTheListenerMessageToTheLog) {
    TRuntimeFolder folder;
    // Another program holds the port.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(folder.Port());
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);

    folder.StartServer();
    // Found before the encoder opens: the listener's own text inside the line that says the server ends.
    EXPECT_TRUE(folder.WaitForLogEntry("监听端口" + std::to_string(folder.Port()) +
                                           "无法使用(Could not bind socket. Address and port are already in "
                                           "use.)，未打开读卡器，程序结束(退出码1)",
                                       20s));
    // Offscreen nobody sees the error box: the server ends by itself with exit code 1, so that a service
    // manager starts it again.
    EXPECT_EQ(folder.Server()->WaitForExit(20s), std::optional<int>(1));
    EXPECT_EQ(CountEntries(folder.LogEntries(), "串口打开失败:COM1"), 0) << "the encoder was opened";
    close(taken);
}

// True when the process has loaded one of Qt's platform plugins, which only an application object does.
bool LoadsAQtPlatform(pid_t pid) {
    return ReadFileBytes("/proc/" + std::to_string(pid) + "/maps").find("/platforms/libq") !=
           std::string::npos;
}

TEST(HeadlessStartTest, WithoutADisplayOrAChosenPlatformTheServerServes) {
    struct TLaunchRow {
        std::vector<std::string> launcher;
        // Qt is asked to open a display only when one is named; with none, no application is made.
        bool makesNoApplication;
    };
    const std::vector<TLaunchRow> rows = {
        {{"/usr/bin/env", "-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, true},
        {{"/usr/bin/env", "QT_QPA_PLATFORM=offscreen"}, true},
        {{"/usr/bin/env", "-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY", "DISPLAY=:97"}, false},
    };
    for (const TLaunchRow& row : rows) {
        SCOPED_TRACE(row.launcher.back());
        TRuntimeFolder folder;
        ASSERT_TRUE(folder.StartSimulator());
        TChildProcess& server = folder.StartServer({}, {}, row.launcher);
        ASSERT_TRUE(folder.WaitListening());
        EXPECT_EQ(Exchange(folder.Port(), ReadRequest), CardRead);
        if (row.makesNoApplication) {
            EXPECT_FALSE(LoadsAQtPlatform(server.Pid()));
        }
        server.Signal(SIGINT);
        EXPECT_EQ(server.WaitForExit(15s), std::optional<int>(0));
        const std::vector<std::string> entries = folder.LogEntries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), "收到信号SIGINT，程序正常结束(退出码0)");
    }
}

TEST(EncoderOrderTest, RequestsAreServedInTheOrderTheyArrive) {
    TRuntimeFolder folder;
    // Runs long enough that a request is queued at the encoder well before the run ahead of it ends.
    ASSERT_TRUE(folder.StartSimulator({"--delay", "400"}));
    folder.StartServer();
    ASSERT_TRUE(folder.WaitListening());

    // The server logs each run's outcome before it answers; so the runs logged while a request waits are
    // the runs served ahead of it, its own included, whatever the machine's speed.
    const std::string outcome = "读卡成功，卡号为：31";
    const auto runsSoFar = [&] { return CountEntries(folder.LogEntries(), outcome); };
    struct TServedRequest {
        long runsWhileWaiting = 0;
        std::optional<std::string> answer;
    };
    std::mutex mutex;
    std::vector<TServedRequest> done;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int r = 0; r < 3; ++r) {
                TServedRequest request;
                const long before = runsSoFar();
                request.answer = Exchange(folder.Port(), ReadRequest, 30s);
                request.runsWhileWaiting = runsSoFar() - before;
                std::lock_guard lock(mutex);
                done.push_back(request);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    ASSERT_EQ(done.size(), 24u);
    for (const TServedRequest& request : done) {
        EXPECT_EQ(request.answer, CardRead);
        // Each client has one request under way at a time, so in arrival order a request waits for at most
        // the seven of the other clients and its own run.
        EXPECT_LE(request.runsWhileWaiting, 8);
        EXPECT_GE(request.runsWhileWaiting, 1);
    }
}

// A settings file with bytes that are no text is named once at start-up, in the log and on standard error;
// the server still starts and serves.
TEST(SettingsFileTest, AnOptionIniThatIsNoTextIsNamedInTheLogAndOnStderr) {
    TRuntimeFolder folder(std::string("; \0 saved by a binary editor\r\n", 30));
    ASSERT_TRUE(folder.StartSimulator());
    const std::string stderrPath = (folder.Folder().Path() / "stderr.txt").string();
    folder.StartServer({"QT_QPA_PLATFORM=offscreen"}, {},
                       {"/bin/sh", "-c", "exec \"$0\" 2>\"" + stderrPath + "\""});
    ASSERT_TRUE(folder.WaitListening());
    EXPECT_EQ(Exchange(folder.Port(), ReadRequest), CardRead);

    const std::string report = "Option.ini 无法作为设置文件读取(含有 NUL 字节)，读不出的设置一律使用默认值";
    const auto named = [&](const std::string& line) {
        return line.size() > report.size() &&
               line.compare(line.size() - report.size(), report.size(), report) == 0;
    };
    const auto entries = folder.LogEntries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), named), 1) << ::testing::PrintToString(entries);
    EXPECT_EQ(folder.StopServer(), std::optional<int>(0));
    EXPECT_NE(ReadFileBytes(stderrPath).find(report), std::string::npos) << ReadFileBytes(stderrPath);
}

struct TAllowedRow {
    const char* allowed;
    bool servesLoopback1;
    bool servesLoopback2;
    std::vector<std::string> malformed;
};

TEST(AllowedClientsTest, OnlyTheNamedAddressesAreServed) {
    const std::vector<TAllowedRow> rows = {
        {"", false, false, {}}, // the key without a list: nobody, never everyone
        {"127.0.0.2", false, true, {}},
        {"10.0.0.0/24, 127.0.0.2 ,", false, true, {}},
        {"127.0.0.0/31", true, false, {}},
        {"127.0.0.2, 127.0.0.1/33, localhost", false, true, {"127.0.0.1/33", "localhost"}},
        {"127.0.0.256, 127.0.0.0/8x", false, false, {"127.0.0.256", "127.0.0.0/8x"}},
    };
    for (const TAllowedRow& row : rows) {
        SCOPED_TRACE(std::string("AllowedClients=") + row.allowed);
        TRuntimeFolder folder(std::string("AllowedClients=") + row.allowed + "\r\n");
        ASSERT_TRUE(folder.StartSimulator());
        folder.StartServer();
        ASSERT_TRUE(folder.WaitListening());

        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_EQ(Exchange(folder.Port(), ReadRequest, 20s, "127.0.0.1"),
                      row.servesLoopback1 ? CardRead : "");
        }
        EXPECT_EQ(Exchange(folder.Port(), ReadRequest, 20s, "127.0.0.2"),
                  row.servesLoopback2 ? CardRead : "");

        const auto entries = folder.LogEntries();
        // A refused client never reaches the handler, and its refusal is logged once a minute.
        EXPECT_EQ(CountEntries(entries, "收到消息: \r\n<Request type=\"ReadCard\"/>"),
                  (row.servesLoopback1 ? 3 : 0) + (row.servesLoopback2 ? 1 : 0));
        EXPECT_EQ(CountEntries(entries, "拒绝来自127.0.0.1的连接: 不在 AllowedClients 之内"),
                  row.servesLoopback1 ? 0 : 1);
        for (const std::string& entry : row.malformed) {
            EXPECT_EQ(CountEntries(entries, "AllowedClients 中无法识别的条目已忽略: " + entry), 1);
        }
        EXPECT_EQ(CountEntries(entries, "Option.ini 中写有 AllowedClients，但按读取规则([SysOption] 中第一行 "
                                        "AllowedClients)得到的名单为空：拒绝所有客户端的连接"),
                  std::string(row.allowed).empty() ? 1 : 0);
    }
}

} // namespace
