// The server's command line, its folder and what it tells a service manager, run as a service runs it:
// from build/bin, offscreen, its own files in a folder of their own.
#include "ChildProcess.h"
#include "DoorlockFakes.h"
#include "LogReader.h"
#include "ProgramRun.h"
#include "SocketClient.h"
#include "TempFolder.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path Bin = DOORLOCK_BIN_DIR;
const std::string Server = (Bin / "ostrel-doorlock").string();
const std::string ReadCard = std::string("<DoorRequest type=\"ReadCard\"/>") + '\0';

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The server run to its end with extra environment, through env(1) (which also sets the working folder).
TProgramRun RunServer(const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                      const fs::path& workingFolder = fs::temp_directory_path()) {
    std::vector<std::string> command = {"-C", workingFolder.string(), "QT_QPA_PLATFORM=offscreen"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(Server);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram("/usr/bin/env", command, 60s);
}

// systemd's end of NOTIFY_SOCKET: a datagram socket that collects what the server says.
class TNotifySocket {
public:
    explicit TNotifySocket(const fs::path& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TNotifySocket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool Bound() const { return bound_; }
    std::string Environment() const { return "NOTIFY_SOCKET=" + path_.string(); }
    // The next message, or nothing within the limit.
    std::optional<std::string> Next(std::chrono::milliseconds limit) const {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<size_t>(n)));
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
};

// A TCP port held by the test, as another program would hold the server's port.
class THeldPort {
public:
    THeldPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~THeldPort() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

void WriteOptions(const fs::path& folder, uint16_t port) {
    WriteFileBytes(folder / "Option.ini",
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                       "\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\n");
}

std::vector<std::string> LogOf(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".LOG") {
            return ReadLogEntries(entry.path());
        }
    }
    return {};
}

// --help and --version answer and do nothing else: no port, no serial port, no log, no settings read.
TEST(ServerCommandLine, AnswersHelpVersionAndWrongLinesWithoutStarting) {
    struct TCase {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;             // the beginning of standard output
        std::string error;           // the one line on standard error, empty for none
        std::string errorAfter = {}; // what standard error says after that line
    };
    const std::vector<TCase> cases = {
        {{"--help"}, 0, "Usage: ostrel-doorlock [--folder DIR] [--no-window]\n", ""},
        {{"-h"}, 0, "Usage: ostrel-doorlock [--folder DIR] [--no-window]\n", ""},
        {{"--no-window", "--version"}, 0, "ostrel-doorlock 1.0.0\n", ""},
        {{"--version"}, 0, "ostrel-doorlock 1.0.0\n", ""},
        {{"--folder", "x", "--version"}, 0, "ostrel-doorlock 1.0.0\n", ""},
        {{"--bogus"}, 64, "", "ostrel-doorlock: unknown option '--bogus' (see 'ostrel-doorlock --help')"},
        {{"-x"}, 64, "", "ostrel-doorlock: unknown option '-x' (see 'ostrel-doorlock --help')"},
        {{"extra"}, 64, "", "ostrel-doorlock: unexpected argument 'extra' (see 'ostrel-doorlock --help')"},
        {{"--folder"},
         64,
         "",
         "ostrel-doorlock: option '--folder' needs a value (see 'ostrel-doorlock --help')"},
        {{"--folder="},
         64,
         "",
         "ostrel-doorlock: option '--folder' needs a folder, not an empty text (see 'ostrel-doorlock "
         "--help')"},
        {{"--service", "--register-service"},
         64,
         "",
         "ostrel-doorlock: options '--service' and '--register-service' cannot be given together (see "
         "'ostrel-doorlock --help')"},
        {{"--demand-start"},
         64,
         "",
         "ostrel-doorlock: option '--demand-start' belongs to '--register-service' (see 'ostrel-doorlock "
         "--help')"},
        // The Windows service's commands on Linux, where systemd starts the program as it is.
        {{"--service"},
         64,
         "",
         "ostrel-doorlock: Linux 没有 Windows 服务管理器: systemd 直接启动本程序(ostrel-doorlock.service)",
         "ostrel-doorlock --service is started by the Windows service manager, not from a console:\n"
         "  ostrel-doorlock --register-service --folder DIR   registers the service (as an administrator)\n"
         "  sc start OstrelDoorlock                           starts it, sc stop OstrelDoorlock stops it\n"
         "  ostrel-doorlock --folder DIR --no-window          serves from this console; Ctrl+C stops it\n"},
        {{"--register-service", "--demand-start"},
         1,
         "",
         "ostrel-doorlock: 无法注册服务OstrelDoorlock: Linux 没有 Windows 服务管理器: systemd "
         "直接启动本程序(ostrel-doorlock.service)"},
        {{"--unregister-service"},
         1,
         "",
         "ostrel-doorlock: 无法删除服务OstrelDoorlock: Linux 没有 Windows 服务管理器: systemd "
         "直接启动本程序(ostrel-doorlock.service)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        TTempFolder folder;
        WriteOptions(folder.Path(), FreeTcpPort()); // a server that started anyway would log here
        const TProgramRun run = RunServer({"DOORLOCK_FOLDER=" + folder.Path().string()}, c.arguments);
        EXPECT_EQ(run.ExitCode, c.exitCode) << run.Err;
        EXPECT_EQ(run.Out.substr(0, c.out.size()), c.out);
        if (c.error.empty()) {
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_EQ(run.Err, c.error + "\n" + c.errorAfter);
            EXPECT_EQ(run.Out, "");
        }
        // Nothing written: only the settings file the test put there.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
    }
}

// With the folder given either way (relative to the working folder, or by the environment), the settings,
// the log and Client.mdb are there, and the encoder libraries beside the program read scRFwt.ini there; the
// service manager hears READY=1 once the server listens and STOPPING=1 when it stops.
TEST(ServerCommandLine, ServesFromTheFolderGivenAndTellsTheServiceManager) {
    for (const bool byEnvironment : {false, true}) {
        SCOPED_TRACE(byEnvironment ? "DOORLOCK_FOLDER" : "--folder");
        TTempFolder work;
        const fs::path folder = work.Path() / "state";
        fs::create_directory(folder);
        const uint16_t port = FreeTcpPort();
        WriteOptions(folder, port);
        const std::string device = (work.Path() / "ttyRF").string();
        const std::string control = (work.Path() / "sim.sock").string();
        WriteFileBytes(folder / "scRFwt.ini",
                       "[Ports]\r\nCOM1=" + device + "\r\n[Serial]\r\nTimeoutMs=2000\r\n");
        const TProgramRun made =
            RunProgram((Bin / "doorlock-newdb").string(), {(folder / "Client.mdb").string()});
        ASSERT_EQ(made.ExitCode, 0) << made.Err;
        TChildProcess simulator((Bin / "rf-encoder-sim").string(),
                                {"--port", device, "--control", control, "--card", "1F"});
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(device) && fs::exists(control); }, 10s));
        const TNotifySocket notify(work.Path() / "notify");
        ASSERT_TRUE(notify.Bound());

        std::vector<std::string> arguments = {"-C", work.Path().string(), "QT_QPA_PLATFORM=offscreen",
                                              notify.Environment()};
        if (byEnvironment) {
            arguments.push_back("DOORLOCK_FOLDER=state");
            arguments.push_back(Server);
        } else {
            arguments.push_back("DOORLOCK_FOLDER=/nonexistent"); // the option wins
            arguments.push_back(Server);
            arguments.push_back("--folder");
            arguments.push_back("state");
        }
        TChildProcess server("/usr/bin/env", arguments);
        const std::optional<std::string> ready = notify.Next(30s);
        ASSERT_EQ(ready, std::optional<std::string>("READY=1"));
        // Ready means listening: the first connection is served.
        EXPECT_EQ(Exchange(port, ReadCard), Answer("200", "读卡成功", "31"));

        server.Signal(SIGTERM);
        EXPECT_EQ(notify.Next(20s), std::optional<std::string>("STOPPING=1"));
        EXPECT_EQ(server.WaitForExit(20s), std::optional<int>(0));

        const std::vector<std::string> log = LogOf(folder);
        EXPECT_TRUE(Contains(log, "串口打开成功:COM1"));
        EXPECT_TRUE(Contains(log, "读卡成功,卡号为:31"));
        EXPECT_FALSE(Contains(log, "Client.mdb")) << "the store in the folder opened";
        EXPECT_TRUE(LogOf(Bin).empty()) << "nothing is written beside the program";
    }
}

// A server already running on the folder, on its encoder (the simulator, whose output tells each command it
// got) and its port.
class TRunningServer {
public:
    TRunningServer(const fs::path& folder, uint16_t port, const fs::path& runtime) : port_(port) {
        const std::string device = (folder / "ttyRF").string();
        const std::string control = (folder / "sim.sock").string();
        WriteFileBytes(folder / "scRFwt.ini",
                       "[Ports]\r\nCOM1=" + device + "\r\n[Serial]\r\nTimeoutMs=2000\r\n");
        simulatorOutput_ = folder.parent_path() / (folder.filename().string() + "-sim.out");
        simulator_ = std::make_unique<TChildProcess>(
            (Bin / "rf-encoder-sim").string(),
            std::vector<std::string>{"--port", device, "--control", control, "--card", "1F"},
            std::vector<std::string>{}, std::vector<int>{}, simulatorOutput_.string());
        started_ = WaitUntil([&] { return fs::exists(device) && fs::exists(control); }, 30s);
        if (started_) {
            server_ = std::make_unique<TChildProcess>(
                Server, std::vector<std::string>{"--folder", folder.string()},
                std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.string()});
            started_ = WaitUntil(
                [&] {
                    TSocketClient probe;
                    return probe.ConnectTcp(port_);
                },
                60s);
        }
        // Its own ping at start-up, which the simulator logs after answering it.
        started_ = started_ && WaitUntil([&] { return Pings() == 1; }, 30s);
    }
    ~TRunningServer() {
        for (TChildProcess* child : {server_.get(), simulator_.get()}) {
            if (child != nullptr) {
                child->Signal(SIGTERM);
                child->WaitForExit(20s);
            }
        }
    }
    bool Started() const { return started_; }
    // How often the encoder was pinged, as the simulator's output tells.
    size_t Pings() const {
        const std::vector<std::string> lines = Lines(ReadFileBytes(simulatorOutput_));
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), "rf-encoder-sim: ping -> 0"));
    }

private:
    uint16_t port_;
    fs::path simulatorOutput_;
    std::unique_ptr<TChildProcess> simulator_;
    std::unique_ptr<TChildProcess> server_;
    bool started_ = false;
};

// A lock on a file as another program holds it, for as long as this lives.
class THeldFileLock {
public:
    explicit THeldFileLock(const fs::path& path)
        : handle_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640)) {
        locked_ = handle_ >= 0 && flock(handle_, LOCK_EX | LOCK_NB) == 0;
    }
    ~THeldFileLock() {
        if (handle_ >= 0) {
            close(handle_);
        }
    }
    THeldFileLock(const THeldFileLock&) = delete;
    THeldFileLock& operator=(const THeldFileLock&) = delete;
    bool Locked() const { return locked_; }

private:
    int handle_;
    bool locked_ = false;
};

// What a service cannot work with is found before the encoder opens: the folder or the port is another's
// (another server may be writing a card on the encoder), the log or, with SaveDoorlockRecord, the journal
// cannot be written (a service without evidence), Option.ini stands there but cannot be read (nobody knows
// who may connect). Without a window nobody sees an error box: the server says why on stderr, the last
// line saying that it ends, and ends with exit code 1 so that a service manager shows it failed. It never
// says READY=1 and never touches the encoder.
TEST(ServerCommandLine, EndsWithExitCodeOneBeforeTheEncoderOpensWhenStartUpCannotGoOn) {
    enum class TFault {
        PortTaken,
        FolderTaken,
        LogUnwritable,
        JournalUnwritable,
        SettingsFifo,
        SettingsLink
    };
    struct TCase {
        const char* Name;
        TFault Fault;
        // The line that says why comes last; for a taken folder or port it is the only one.
        bool OnlyLine;
    };
    const TCase cases[] = {
        {"the port is another program's", TFault::PortTaken, true},
        {"the folder is a running server's", TFault::FolderTaken, true},
        {"the log cannot be written", TFault::LogUnwritable, false},
        {"the journal is held by another program, with SaveDoorlockRecord", TFault::JournalUnwritable, false},
        {"Option.ini is a FIFO", TFault::SettingsFifo, false},
        {"Option.ini is a dangling symbolic link", TFault::SettingsLink, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder work;
        const fs::path folder = work.Path() / "state";
        fs::create_directory(folder);
        // As the unit sets it; without one Qt warns that it makes one of its own.
        const fs::path runtime = work.Path() / "run";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        const THeldPort held;
        ASSERT_NE(held.Port(), 0);
        const uint16_t port = c.Fault == TFault::PortTaken ? held.Port() : FreeTcpPort();
        WriteOptions(folder, port);
        // COM1 leads nowhere, unless a running server has its encoder there.
        WriteFileBytes(folder / "scRFwt.ini", "[Ports]\r\nCOM1=" + (folder / "none").string() + "\r\n");
        const std::string where = folder.string() + "/";
        std::vector<std::string> reasons; // one of them is said
        std::unique_ptr<TRunningServer> running;
        std::unique_ptr<THeldFileLock> heldJournal;
        switch (c.Fault) {
        case TFault::PortTaken:
            reasons = {"监听端口" + std::to_string(port) +
                       "无法使用(Could not bind socket. Address and port are already in use.)"};
            break;
        case TFault::FolderTaken:
            running = std::make_unique<TRunningServer>(folder, port, runtime);
            ASSERT_TRUE(running->Started());
            reasons = {"数据文件夹" + where + "已由另一个正在运行的服务器使用"};
            break;
        case TFault::LogUnwritable: {
            // Even the superuser cannot append to a folder; today's name and tomorrow's, should midnight
            // pass.
            const time_t now = time(nullptr);
            for (const time_t when : {now, now + 24 * 3600}) {
                char day[16];
                strftime(day, sizeof day, "%Y%m%d", localtime(&when));
                const std::string log = where + day + ".LOG";
                fs::create_directory(log);
                reasons.push_back("日志文件" + log + "无法写入(Is a directory)，本次运行不留日志");
            }
            break;
        }
        case TFault::JournalUnwritable:
            WriteFileBytes(folder / "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                                      "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n");
            // Something else at the journal's path would be moved aside and a new journal made; a journal
            // that another program holds locked is left alone and not used.
            heldJournal = std::make_unique<THeldFileLock>(folder / "RecordJournal.db");
            ASSERT_TRUE(heldJournal->Locked());
            reasons = {"SaveDoorlockRecord 已开启，但记录暂存文件" + where +
                       "RecordJournal.db无法使用，发卡记录无处保存"};
            break;
        case TFault::SettingsFifo:
            fs::remove(folder / "Option.ini");
            ASSERT_EQ(mkfifo((folder / "Option.ini").c_str(), 0600), 0);
            reasons = {"设置文件" + where + "Option.ini 无法读取(是命名管道(FIFO)，不是普通文件)"};
            break;
        case TFault::SettingsLink:
            fs::remove(folder / "Option.ini");
            fs::create_symlink(folder / "gone.ini", folder / "Option.ini");
            reasons = {"设置文件" + where + "Option.ini 无法读取(是符号链接，但它指向的文件不存在)"};
            break;
        }
        const TNotifySocket notify(work.Path() / "notify");
        ASSERT_TRUE(notify.Bound());

        const TProgramRun run = RunServer({notify.Environment(), "XDG_RUNTIME_DIR=" + runtime.string()},
                                          {"--folder", folder.string()});
        EXPECT_EQ(run.ExitCode, 1) << run.Err;
        const std::vector<std::string> errors = Lines(run.Err);
        ASSERT_FALSE(errors.empty());
        const std::string& last = errors.back();
        const std::string ending = "未打开读卡器，程序结束(退出码1)";
        EXPECT_TRUE(last.ends_with(ending)) << run.Err;
        EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const std::string& why) {
            return Contains(errors, "ostrel-doorlock: " + why);
        })) << run.Err;
        if (c.OnlyLine) {
            EXPECT_EQ(errors.size(), 1u) << run.Err;
            EXPECT_EQ(last.rfind("ostrel-doorlock: " + reasons.front(), 0), 0u) << run.Err;
        }
        // Every line is the server's own; Qt's remarks about window features offscreen are left out.
        for (const std::string& line : errors) {
            EXPECT_EQ(line.rfind("ostrel-doorlock: ", 0), 0u) << line;
        }
        // The encoder was never opened: the driver says nothing, and the running server's encoder heard
        // only that server's ping.
        EXPECT_FALSE(Contains(errors, "串口打开")) << run.Err;
        if (running) {
            EXPECT_EQ(running->Pings(), 1u);
        }
        if (c.Fault == TFault::PortTaken) {
            EXPECT_TRUE(
                Contains(LogOf(folder), "Could not bind socket. Address and port are already in use."));
        }
        // Only that it stops.
        EXPECT_EQ(notify.Next(0ms), std::optional<std::string>("STOPPING=1"));
        EXPECT_EQ(notify.Next(0ms), std::nullopt);
    }
}

// Under systemd standard error is the journal (JOURNAL_STREAM names it): each line then begins with its
// syslog level, so that `journalctl -p err` shows why the server did not start.
TEST(ServerCommandLine, InTheJournalEachLineOnStderrBeginsWithItsLevel) {
    TTempFolder folder;
    const THeldPort held;
    ASSERT_NE(held.Port(), 0);
    WriteOptions(folder.Path(), held.Port());
    WriteFileBytes(folder.Path() / "scRFwt.ini",
                   "[Ports]\r\nCOM1=" + (folder.Path() / "none").string() + "\r\n");
    const fs::path runtime = folder.Path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path output = folder.Path() / "stderr";
    WriteFileBytes(output, ""); // truncated, not replaced, by the start: its inode stays
    struct stat status {};
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    TChildProcess server(
        "/usr/bin/env",
        {"-u", "JOURNAL_STREAM", "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.string(),
         "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino), Server,
         "--folder", folder.Path().string()},
        {}, {}, output.string());
    EXPECT_EQ(server.WaitForExit(60s), std::optional<int>(1));
    const std::string err = ReadFileBytes(output);
    const std::vector<std::string> lines = Lines(err);
    const std::string expected = "<3>ostrel-doorlock: 监听端口" + std::to_string(held.Port()) +
                                 "无法使用(Could not bind socket. Address and port are already in use.)，"
                                 "未打开读卡器，程序结束(退出码1)";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << err;
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0)
            << line;
    }
}

TEST(ServerCommandLine, EndsWithExitCodeOneWhenTheFolderIsMissing) {
    TTempFolder work;
    const std::string missing = (work.Path() / "missing").string();
    const TProgramRun run = RunServer({}, {"--folder", missing});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err, "ostrel-doorlock: 数据文件夹无法使用: " + missing + ": No such file or directory\n");
}

} // namespace
