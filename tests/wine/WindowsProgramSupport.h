#pragma once

// The Windows program ostrel-doorlock.exe under Wine from a Linux-side test: a data folder, the program in a
// folder of its own beside it, and a Wine prefix of the folder's own whose Wine server stays up while the
// test runs. With the encoder, the stand-in DLLs lie beside the program and COM1 leads to the simulator's
// pty.

#include "encoder/RfBridgeUnit.h"
#include "ProgramRun.h"
#include "WineSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

inline const std::filesystem::path& WindowsProgram() {
    static const std::filesystem::path program =
        std::filesystem::path(DOORLOCK_WIN32_BIN_DIR) / "ostrel-doorlock.exe";
    return program;
}

// Why the Windows program cannot run here; empty when it can. It is built apart (scripts/build-win32.sh).
inline std::string WindowsProgramMissing() {
    if (std::filesystem::exists(WindowsProgram())) {
        return WineUnavailable();
    }
    return WindowsProgram().string() + " is not built (scripts/build-win32.sh)";
}

// Under CI a test that cannot run fails; elsewhere it is skipped with the reason.
#define SKIP_OR_FAIL_WITHOUT_WINDOWS_PROGRAM()                                                               \
    if (const std::string why = WindowsProgramMissing(); !why.empty()) {                                     \
        if (std::getenv("CI") != nullptr) {                                                                  \
            FAIL() << why;                                                                                   \
        }                                                                                                    \
        GTEST_SKIP() << why;                                                                                 \
    }

// An X server of the test's own for the windows Wine draws: Xvfb picks a free display and writes its number.
class TXvfb {
public:
    TXvfb()
        : server_("/bin/sh",
                  {"-c", "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>\"$0\"",
                   NumberFile().string()},
                  {}, {}, (folder_.Path() / "xvfb.log").string()) {
        WaitUntil([&] { return !Display().empty(); }, std::chrono::seconds(30));
    }
    // ":N", or empty while the server has given no display.
    std::string Display() const {
        const std::string number = ReadFileBytes(NumberFile());
        return number.empty() || number.back() != '\n' ? std::string()
                                                       : ":" + number.substr(0, number.size() - 1);
    }
    std::string Log() const { return ReadFileBytes(folder_.Path() / "xvfb.log"); }

private:
    std::filesystem::path NumberFile() const { return folder_.Path() / "display"; }

    TTempFolder folder_;
    TChildProcess server_;
};

class TWindowsRun {
public:
    // sysOptionLines, doorlockOptionLines: further lines of Option.ini, as TRuntimeFolder takes them.
    // withEncoder: the stand-in DLLs beside the program and COM1 mapped to the folder's simulator link;
    // without, COM1 leads nowhere. display, when given, is the X display Wine draws windows on, in the
    // Chinese locale, without a window manager.
    explicit TWindowsRun(bool withEncoder = false, const std::string& sysOptionLines = {},
                         const std::string& doorlockOptionLines = {}, const std::string& display = {})
        : folder_(sysOptionLines, doorlockOptionLines), display_(display) {
        namespace fs = std::filesystem;
        const fs::path path = folder_.Folder().Path();
        const fs::path program = path / "program";
        fs::create_directory(program);
        fs::copy_file(WindowsProgram(), program / "ostrel-doorlock.exe");
        if (withEncoder) {
            for (const char* dll : {"scRFwt7.dll", "scRFwt8.dll"}) {
                fs::copy_file(fs::path(DOORLOCK_STAND_IN_DLLS) / dll, program / dll);
            }
        }
        prefix_ = path / "wine";
        if (fs::exists(DOORLOCK_WINE_TEMPLATE)) {
            // Wine rewrites its registry files in place: a service or a port mapped here must not reach the
            // template through a link.
            Shell("cp -al '" + std::string(DOORLOCK_WINE_TEMPLATE) + "' '" + prefix_.string() + "' && cd '" +
                  prefix_.string() + "' && for f in *.reg; do cp --remove-destination '" +
                  std::string(DOORLOCK_WINE_TEMPLATE) + "'/\"$f\" \"$f\"; done");
        } else {
            Shell(WineEnvironment() + " wineboot --init </dev/null >/dev/null 2>&1 && " + WineEnvironment() +
                  " wineserver -w </dev/null >/dev/null 2>&1");
        }
        MapPorts(withEncoder ? std::map<int, std::string>{{1, (path / "ttyRF").string()}}
                             : std::map<int, std::string>{});
        // Wine's own programs (services.exe among them) started on /dev/null, so that none holds a pipe of a
        // test's program open.
        Shell(WineEnvironment() + " wineserver -p </dev/null >/dev/null 2>&1 && " + WineEnvironment() +
              " wineboot </dev/null >/dev/null 2>&1");
        if (!display_.empty()) {
            // Title bars without a window manager, and the fonts Wine's own controls draw with.
            Shell(WineEnvironment() + " wine reg add 'HKCU\\Software\\Wine\\X11 Driver' /v Managed /d N /f "
                                      "</dev/null >/dev/null 2>&1");
            const fs::path fonts = prefix_ / "drive_c" / "windows" / "Fonts";
            fs::create_directories(fonts);
            for (const auto& font : fs::directory_iterator("/usr/share/wine/fonts")) {
                const std::string name = font.path().filename().string();
                if ((name == "marlett.ttf" || name.starts_with("tahoma")) && !fs::exists(fonts / name)) {
                    fs::copy_file(font.path(), fonts / name);
                }
            }
        }
    }
    ~TWindowsRun() {
        StopServer();
        folder_.StopSimulator();
        // A prefix whose server never started has none to end.
        [[maybe_unused]] const int ended =
            std::system((WineEnvironment() + " wineserver -k </dev/null >/dev/null 2>&1").c_str());
    }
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
        TProgramRun run = RunProgram("/usr/bin/env", command, std::chrono::seconds(60));
        for (std::string* text : {&run.Out, &run.Err}) {
            text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
        }
        return run;
    }

    // The server from the console of its own, without a window unless asked for one (on the run's display);
    // what it prints goes to console.txt.
    TChildProcess& StartServer(bool window = false) {
        std::vector<std::string> command = Environment();
        command.insert(command.end(), {"wine", WindowsProgramPath(), "--folder", WindowsFolder()});
        if (!window) {
            command.push_back("--no-window");
        }
        server_ = std::make_unique<TChildProcess>("/usr/bin/env", command, std::vector<std::string>{},
                                                  std::vector<int>{},
                                                  (folder_.Folder().Path() / "console.txt").string());
        return *server_;
    }

    // Ctrl+C (Wine turns SIGINT into the console's CTRL_C_EVENT), then the exit code; nothing when it did
    // not end within limit.
    std::optional<int> StopServer(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::optional<int> code;
        if (server_) {
            server_->Signal(SIGINT);
            code = server_->WaitForExit(limit);
            server_.reset();
        }
        return code;
    }

    // One step of the window driver (tests/wine/window-driver) on the run's display.
    TProgramRun Drive(const std::vector<std::string>& step) const {
        std::vector<std::string> arguments{std::string(DOORLOCK_STAND_IN_DLLS) +
                                           "/doorlock-window-driver.exe"};
        arguments.insert(arguments.end(), step.begin(), step.end());
        return Run(arguments);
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
    const TRuntimeFolder& Folder() const { return folder_; }
    TChildProcess* Server() { return server_.get(); }
    // What the server printed on its console so far.
    std::string Console() const { return ReadFileBytes(folder_.Folder().Path() / "console.txt"); }

    static constexpr const char* DoorlockService = "OstrelDoorlock";

private:
    std::vector<std::string> Environment() const {
        std::vector<std::string> environment = {"WINEPREFIX=" + prefix_.string(), "WINEDEBUG=-all",
                                                "WINEDLLOVERRIDES=mscoree,mshtml="};
        if (!display_.empty()) {
            environment.insert(environment.end(),
                               {"DISPLAY=" + display_, "LANG=zh_CN.UTF-8", "LC_ALL=zh_CN.UTF-8"});
        }
        return environment;
    }
    std::string WineEnvironment() const {
        std::string environment;
        for (const std::string& variable : Environment()) {
            const size_t equals = variable.find('=');
            environment += variable.substr(0, equals + 1) + "'" + variable.substr(equals + 1) + "' ";
        }
        return environment;
    }
    static void Shell(const std::string& command) {
        const int status = std::system(command.c_str());
        ASSERT_EQ(status, 0) << command;
    }

    // COM1 to COM9 in the prefix's registry, while no Wine server runs for it: the ports given lead to their
    // devices, every other one is switched off, lest Wine take it for the machine's own /dev/ttyS(n-1).
    void MapPorts(const std::map<int, std::string>& ports) const {
        const std::filesystem::path registry = prefix_ / "system.reg";
        const TResult<std::string> mapped = WithWinePorts(ReadFileBytes(registry), ports);
        ASSERT_TRUE(mapped) << "the ports cannot be written into " << registry << ": " << mapped.Why();
        WriteFileBytes(registry, mapped.Value());
    }

    TRuntimeFolder folder_;
    std::string display_;
    std::filesystem::path prefix_;
    std::unique_ptr<TChildProcess> server_;
};
