// The server through the bridge to vendor DLLs that misbehave: the hostile shims (tests/wine/hostile) over
// the stand-ins, each misbehaving as its cue says, with the encoder simulator on COM1.
#include "DoorlockRequests.h"
#include "WaitUntil.h"
#include "WineSupport.h"

#include <csignal>
#include <dirent.h>
#include <future>
#include <regex>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WineHostileLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WineUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        MakeBridgedFolder(folder_,
                          "[Ports]\r\nCOM1=" + (Path() / "ttyRF").string() +
                              "\r\n[Serial]\r\nTimeoutMs=2000\r\n[Bridge]\r\nCallTimeoutMs=6000\r\n");
        UseHostileLibraries(folder_);
        ASSERT_TRUE(folder_.MakeDatabase());
        ASSERT_TRUE(folder_.StartSimulator());
    }

    void TearDown() override {
        // Whatever of the prefix outlived its server (a failing run) goes with the test.
        for (const int id : PrefixProcesses()) {
            ::kill(id, SIGKILL);
        }
    }

    // The server, its standard error kept in a file of the folder (it is the journal in service).
    void StartServer() {
        folder_.StartServer({"QT_QPA_PLATFORM=offscreen"}, {},
                            {"/bin/sh", "-c", "exec \"$0\" 2>'" + StandardErrorPath().string() + "'"});
        ASSERT_TRUE(folder_.WaitListening(3min)) << "the server never listened";
    }

    fs::path Path() const { return folder_.Folder().Path(); }
    fs::path StandardErrorPath() const { return Path() / "server-stderr.txt"; }

    std::optional<std::string> Send(const std::string& request) {
        return Exchange(folder_.Port(), request, 60s);
    }

    int BridgeId() const { return RunningBridgeId(folder_); }

    std::size_t LogCount(const std::string& prefix) const {
        const auto entries = folder_.LogEntries();
        return static_cast<std::size_t>(std::count_if(
            entries.begin(), entries.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
    }

    // Gone, or a zombie that its parent has not reaped yet.
    static bool Ended(int id) {
        const std::string stat = ReadFileBytes(fs::path("/proc") / std::to_string(id) / "stat");
        const std::size_t name = stat.rfind(')');
        return stat.empty() || (name != std::string::npos && stat.compare(name, 3, ") Z") == 0);
    }

    // The processes that run in this folder's Wine prefix (the bridge, Wine's server and its helpers), by
    // their environment.
    std::vector<int> PrefixProcesses() const {
        const std::string mark = "WINEPREFIX=" + (Path() / "wine").string();
        std::vector<int> found;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) {
            return found;
        }
        while (const dirent* entry = ::readdir(proc)) {
            const int id = std::atoi(entry->d_name);
            if (id <= 0) {
                continue;
            }
            const std::string environment = ReadFileBytes(fs::path("/proc") / entry->d_name / "environ");
            std::size_t start = 0;
            while (start < environment.size()) {
                const std::size_t end = std::min(environment.find('\0', start), environment.size());
                if (environment.compare(start, end - start, mark) == 0) {
                    found.push_back(id);
                    break;
                }
                start = end + 1;
            }
        }
        ::closedir(proc);
        return found;
    }

    TRuntimeFolder folder_;
};

// What a card read meets when the DLL misbehaves in ReadCardID, and that the next read is served.
TEST_F(WineHostileLibraryTest, AMisbehavingReadCardIdCostsAtMostItsOwnRequest) {
    // name | the cue | the first read's answer | a log line it leaves exactly once (prefix) | whether the
    // next read is served by the same bridge
    struct TRow {
        const char* Name;
        const char* Cue;
        bool Served;
        const char* Logged;
        bool SameBridge;
    };
    const TRow rows[] = {
        // Its standard input is empty: the frames travel elsewhere.
        {"reads standard input", "ReadCardID stdin\n", true, "", true},
        // Its output goes nowhere: neither into the frames nor into the journal.
        {"prints a megabyte", "ReadCardID print 1000000\n", true, "", true},
        {"crashes", "ReadCardID crash once\n", false,
         "编码器桥接程序调用ReadCardID失败: 在ReadCardID中崩溃(异常代码0xC0000005)", false},
        {"writes a card number longer than the buffer", "ReadCardID overrun 150 once\n", false,
         "编码器桥接程序调用ReadCardID失败: ReadCardID写入的卡号超出了100字节的缓冲区", true},
        // So far beyond it that it meets the page no one may touch.
        {"writes far beyond the buffer", "ReadCardID overrun 20000 once\n", false,
         "编码器桥接程序调用ReadCardID失败: 在ReadCardID中崩溃(异常代码0xC0000005)", false},
    };
    StartServer();
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const int bridge = BridgeId();
        const std::size_t logged = *row.Logged != '\0' ? LogCount(row.Logged) : 0;
        HostileCue(folder_, row.Cue);
        EXPECT_EQ(Send(ReadRequest),
                  row.Served ? Answer("200", "读卡成功", "31") : Answer("500", "读卡失败", "0"));
        HostileCue(folder_, "");
        EXPECT_EQ(Send(ReadRequest), Answer("200", "读卡成功", "31"));
        if (*row.Logged != '\0') {
            EXPECT_EQ(LogCount(row.Logged), logged + 1) << ::testing::PrintToString(folder_.LogEntries());
        }
        EXPECT_EQ(BridgeId() == bridge, row.SameBridge);
    }
    // One line per failure, the bridge's exit never told again.
    EXPECT_EQ(LogCount("编码器桥接程序调用ReadCardID失败"), 3u)
        << ::testing::PrintToString(folder_.LogEntries());
    EXPECT_EQ(LogCount("编码器桥接程序调用ReadCardID失败: 在ReadCardID中崩溃"), 2u);
    // Neither the DLL's output nor a debugger's dump of the crash reached the server's standard error.
    const std::string errors = ReadFileBytes(StandardErrorPath());
    for (const char* dump : {"pppppppp", "Unhandled", "Register dump", "Backtrace", "winedbg"}) {
        EXPECT_EQ(errors.find(dump), std::string::npos) << dump << " in: " << errors.substr(0, 2000);
    }
}

// A crash in a thread of the DLL between calls is told at the next call, once, and the call after it is
// served.
TEST_F(WineHostileLibraryTest, ACrashBetweenCallsIsToldAtTheNextCallOnce) {
    HostileCue(folder_, "DllMain thread-crash once\n");
    StartServer();
    const int bridge = BridgeId();
    ASSERT_GT(bridge, 0);
    WriteFileBytes(Path() / "hostile.go", "");
    ASSERT_TRUE(WaitUntil([&] { return Ended(bridge); }, 30s));
    EXPECT_EQ(Send(ReadRequest), Answer("500", "读卡失败", "0"));
    EXPECT_EQ(Send(ReadRequest), Answer("200", "读卡成功", "31"));
    const auto entries = folder_.LogEntries();
    const std::regex crashed("编码器桥接程序调用[A-Za-z_]+失败: "
                             "在调用之外崩溃\\(异常代码0xC0000005\\)，已结束它，下次调用时重新启动");
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const std::string& e) { return std::regex_match(e, crashed); }),
              1)
        << ::testing::PrintToString(entries);
    EXPECT_EQ(LogCount("编码器桥接程序调用"), 1u) << ::testing::PrintToString(entries);
}

// A server killed while a DLL call hangs takes its bridge with it, and Wine's helpers follow.
TEST_F(WineHostileLibraryTest, AServerKilledWhileTheDllHangsLeavesNothingOfWineRunning) {
    StartServer();
    const int bridge = BridgeId();
    ASSERT_GT(bridge, 0);
    HostileCue(folder_, "ReadCardID hang\n");
    auto answer = std::async(std::launch::async, [&] { return Send(ReadRequest); });
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Path() / "hostile.hanging"); }, 60s));
    folder_.Server()->Signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] { return Ended(bridge); }, 10s)) << "the bridge outlived its server";
    const auto bridgeGone = std::chrono::steady_clock::now();
    // Wine's server stays its own persistence time after the last program, and then ends with its helpers.
    std::string leftAfter5s;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<int> left = PrefixProcesses();
            if (leftAfter5s.empty() && std::chrono::steady_clock::now() - killed >= 5s) {
                leftAfter5s = std::to_string(left.size()) + ":";
                for (const int id : left) {
                    std::string name = ReadFileBytes(fs::path("/proc") / std::to_string(id) / "comm");
                    leftAfter5s += " " + name.substr(0, name.find('\n'));
                }
            }
            return left.empty();
        },
        60s))
        << ::testing::PrintToString(PrefixProcesses());
    const auto allGone = std::chrono::steady_clock::now();
    const auto ms = [&](auto then) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(then - killed).count();
    };
    std::cout << "bridge ended " << ms(bridgeGone) << " ms after its server, the prefix's last process "
              << ms(allGone) << " ms after; left 5 s after: " << leftAfter5s << "\n";
    answer.wait();
}

} // namespace
