// The Windows program under Wine, started and stopped the ways a front-desk PC starts and stops it: from a
// console, stopped with Ctrl+C, and as a service of the service manager.

#include "ProgramRun.h"
#include "WineSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path WindowsProgram = fs::path(DOORLOCK_WIN32_BIN_DIR) / "ostrel-doorlock.exe";

// The Windows program is built apart (scripts/build-win32.sh): where it is missing the test cannot run,
// which under CI is a failure.
std::string WindowsProgramMissing() {
    if (fs::exists(WindowsProgram)) {
        return WineUnavailable();
    }
    return WindowsProgram.string() + " is not built (scripts/build-win32.sh)";
}

#define SKIP_OR_FAIL_WITHOUT_WINDOWS_PROGRAM()                                                               \
    if (const std::string why = WindowsProgramMissing(); !why.empty()) {                                     \
        if (std::getenv("CI") != nullptr) {                                                                  \
            FAIL() << why;                                                                                   \
        }                                                                                                    \
        GTEST_SKIP() << why;                                                                                 \
    }

// A data folder with the program beside it and a Wine prefix of its own (a linked copy of the one the Wine
// tests share), whose Wine server stays up while the test runs: a service lives only as long as it.
class TWindowsRun {
public:
    TWindowsRun() {
        const fs::path path = folder_.Folder().Path();
        fs::create_directory(path / "program");
        fs::copy_file(WindowsProgram, path / "program" / "ostrel-doorlock.exe");
        prefix_ = path / "wine";
        if (fs::exists(DOORLOCK_WINE_TEMPLATE)) {
            // Wine rewrites its registry files in place: the service registered here must not reach the
            // template through a link.
            Shell("cp -al '" + std::string(DOORLOCK_WINE_TEMPLATE) + "' '" + prefix_.string() + "' && cd '" +
                  prefix_.string() + "' && for f in *.reg; do cp --remove-destination '" +
                  std::string(DOORLOCK_WINE_TEMPLATE) + "'/\"$f\" \"$f\"; done");
        }
        // Wine's own programs (services.exe among them) started on /dev/null, so that none holds a pipe of a
        // test's program open.
        Shell(WineEnvironment() + " wineserver -p </dev/null >/dev/null 2>&1 && " + WineEnvironment() +
              " wineboot </dev/null >/dev/null 2>&1");
    }
    ~TWindowsRun() { Shell(WineEnvironment() + " wineserver -k </dev/null >/dev/null 2>&1"); }
    TWindowsRun(const TWindowsRun&) = delete;
    TWindowsRun& operator=(const TWindowsRun&) = delete;

    // The data folder and the program as the Windows program names them.
    std::string WindowsFolder() const { return "Z:" + folder_.Folder().Path().string(); }
    std::string WindowsProgramPath() const {
        return "Z:" + (folder_.Folder().Path() / "program").string() + "/ostrel-doorlock.exe";
    }

    // A Windows program of the prefix run to its end: its exit code and what it printed (CR LF made LF).
    TProgramRun Run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = Environment();
        command.push_back("wine");
        command.insert(command.end(), arguments.begin(), arguments.end());
        TProgramRun run = RunProgram("/usr/bin/env", command, 60s);
        for (std::string* text : {&run.Out, &run.Err}) {
            text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
        }
        return run;
    }

    // The server from the console of its own, without a window.
    TChildProcess& StartServer() {
        std::vector<std::string> command = Environment();
        command.insert(command.end(),
                       {"wine", WindowsProgramPath(), "--folder", WindowsFolder(), "--no-window"});
        server_ = std::make_unique<TChildProcess>("/usr/bin/env", command, std::vector<std::string>{},
                                                  std::vector<int>{},
                                                  (folder_.Folder().Path() / "console.txt").string());
        return *server_;
    }

    // The service's state as "sc query" gives it, with its exit codes: "RUNNING 0 0", "STOPPED 1066 1"
    // (the system's code, then the service's own); what sc said when it names no state.
    std::string ServiceState() const {
        const TProgramRun query = Run({"sc", "query", DoorlockService});
        std::smatch state;
        std::smatch win32;
        std::smatch own;
        if (!std::regex_search(query.Out, state, std::regex("STATE *: *[0-9]+ +([A-Z_]+)")) ||
            !std::regex_search(query.Out, win32, std::regex("WIN32_EXIT_CODE *: *([0-9]+)")) ||
            !std::regex_search(query.Out, own, std::regex("SERVICE_EXIT_CODE *: *([0-9]+)"))) {
            return query.Out + query.Err;
        }
        return std::string(state[1]) + " " + std::string(win32[1]) + " " + std::string(own[1]);
    }

    TRuntimeFolder& Folder() { return folder_; }

    static constexpr const char* DoorlockService = "OstrelDoorlock";

private:
    std::vector<std::string> Environment() const {
        return {"WINEPREFIX=" + prefix_.string(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
    }
    std::string WineEnvironment() const {
        return "WINEPREFIX='" + prefix_.string() + "' WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=";
    }
    static void Shell(const std::string& command) {
        const int status = std::system(command.c_str());
        ASSERT_EQ(status, 0) << command;
    }

    TRuntimeFolder folder_;
    fs::path prefix_;
    std::unique_ptr<TChildProcess> server_;
};

// The answer to a ReadCard; the program has no encoder library beside it, so the read fails.
std::optional<std::string> ReadCard(uint16_t port) {
    return Exchange(port, ReadRequest);
}

// From a console: serves, and Ctrl+C (Wine turns SIGINT into the console's CTRL_C_EVENT) ends the run in
// order, the log's last line naming the control.
TEST(WindowsServerRun, FromAConsoleServesAndCtrlCEndsItInOrder) {
    SKIP_OR_FAIL_WITHOUT_WINDOWS_PROGRAM();
    TWindowsRun windows;
    TChildProcess& server = windows.StartServer();
    ASSERT_TRUE(windows.Folder().WaitListening(60s)) << "the server never listened";
    EXPECT_EQ(ReadCard(windows.Folder().Port()), Answer("500", "读卡失败", "0"));
    server.Signal(SIGINT);
    EXPECT_EQ(server.WaitForExit(30s), std::optional<int>(0)) << "the server did not end after Ctrl+C";
    const std::vector<std::string> entries = windows.Folder().LogEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "收到信号CTRL_C_EVENT，程序正常结束(退出码0)");
}

// Registered by the program itself, started by the service manager: running only once it listens, answering,
// stopped in order by the stop control, removed again.
TEST(WindowsServerRun, AsAServiceRunsOnceItListensAndTheStopControlEndsItInOrder) {
    SKIP_OR_FAIL_WITHOUT_WINDOWS_PROGRAM();
    TWindowsRun windows;
    const TProgramRun registered = windows.Run({windows.WindowsProgramPath(), "--register-service",
                                                "--demand-start", "--folder", windows.WindowsFolder()});
    ASSERT_EQ(registered.ExitCode, 0) << registered.Err;
    EXPECT_NE(registered.Out.find("--service --folder"), std::string::npos) << registered.Out;
    ASSERT_EQ(windows.Run({"sc", "start", TWindowsRun::DoorlockService}).ExitCode, 0);
    // Each state the manager reports is looked at while the port is probed: RUNNING never before it listens.
    bool runningBeforeListening = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string state = windows.ServiceState();
            if (state.rfind("RUNNING", 0) != 0) {
                return false;
            }
            TSocketClient probe;
            runningBeforeListening = !probe.ConnectTcp(windows.Folder().Port());
            return true;
        },
        60s))
        << "the service never reported RUNNING: " << windows.ServiceState();
    EXPECT_FALSE(runningBeforeListening);
    EXPECT_EQ(ReadCard(windows.Folder().Port()), Answer("500", "读卡失败", "0"));
    EXPECT_EQ(windows.Run({"sc", "stop", TWindowsRun::DoorlockService}).ExitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return windows.ServiceState().rfind("STOPPED", 0) == 0; }, 60s))
        << "the service never reported STOPPED: " << windows.ServiceState();
    EXPECT_EQ(windows.ServiceState(), "STOPPED 0 0");
    const std::vector<std::string> entries = windows.Folder().LogEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "收到信号SERVICE_CONTROL_STOP，程序正常结束(退出码0)");
    const TProgramRun unregistered = windows.Run({windows.WindowsProgramPath(), "--unregister-service"});
    EXPECT_EQ(unregistered.ExitCode, 0) << unregistered.Err;
    // sc fails for a service the manager does not know (1060 on Windows).
    EXPECT_NE(windows.Run({"sc", "query", TWindowsRun::DoorlockService}).ExitCode, 0)
        << "the service is still registered";
}

// A service that cannot listen stops with the service's own exit code 1 and the reason in the daily log.
TEST(WindowsServerRun, AServiceWhosePortIsTakenStopsWithItsOwnExitCodeAndTheReasonLogged) {
    SKIP_OR_FAIL_WITHOUT_WINDOWS_PROGRAM();
    TWindowsRun windows;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(windows.Folder().Port());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(windows
                  .Run({windows.WindowsProgramPath(), "--register-service", "--demand-start", "--folder",
                        windows.WindowsFolder()})
                  .ExitCode,
              0);
    windows.Run({"sc", "start", TWindowsRun::DoorlockService});
    const bool stopped = WaitUntil([&] { return windows.ServiceState().rfind("STOPPED", 0) == 0; }, 60s);
    ::close(listener);
    ASSERT_TRUE(stopped) << "the service did not stop: " << windows.ServiceState();
    EXPECT_EQ(windows.ServiceState(), "STOPPED 1066 1");
    const std::vector<std::string> entries = windows.Folder().LogEntries();
    const std::string taken = "监听端口" + std::to_string(windows.Folder().Port()) + "无法使用(";
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
        return entry.rfind(taken, 0) == 0;
    })) << ::testing::PrintToString(entries);
    EXPECT_EQ(windows.Run({windows.WindowsProgramPath(), "--unregister-service"}).ExitCode, 0);
}

// Started from a console with --service, the program says how it is meant to be run and serves nothing.
TEST(WindowsServerRun, TheServiceCommandOutsideTheServiceManagerSaysHowToRunIt) {
    SKIP_OR_FAIL_WITHOUT_WINDOWS_PROGRAM();
    TWindowsRun windows;
    const TProgramRun run =
        windows.Run({windows.WindowsProgramPath(), "--service", "--folder", windows.WindowsFolder()});
    EXPECT_EQ(run.ExitCode, 64);
    EXPECT_NE(run.Err.find("ostrel-doorlock: 程序不是由服务管理器启动的("), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("ostrel-doorlock --register-service --folder DIR"), std::string::npos) << run.Err;
    EXPECT_TRUE(windows.Folder().LogEntries().empty());
}

} // namespace
