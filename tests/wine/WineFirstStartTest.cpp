#include "WineSupport.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One pseudo-terminal the test holds both ends of: a server started through Launcher sees every serial
// device of the machine (/dev/ttyS*, ttyUSB*, ttyACM*) as this terminal, in a mount namespace of its own, so
// that whatever a bridge writes to a port nobody mapped lands here and nowhere real.
class TWatchedSerialDevices {
public:
    TWatchedSerialDevices() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            path_ = ::ptsname(master_);
            // Held open so that what is written stays readable after the writer closes it.
            peer_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
            termios raw{};
            if (peer_ >= 0 && ::tcgetattr(peer_, &raw) == 0) {
                ::cfmakeraw(&raw);
                ::tcsetattr(peer_, TCSANOW, &raw);
            }
        }
    }
    ~TWatchedSerialDevices() {
        for (const int handle : {peer_, master_}) {
            if (handle >= 0) {
                ::close(handle);
            }
        }
    }
    TWatchedSerialDevices(const TWatchedSerialDevices&) = delete;
    TWatchedSerialDevices& operator=(const TWatchedSerialDevices&) = delete;

    // Why no server can be run so here; empty when it can.
    std::string Unavailable() const {
        if (::geteuid() != 0) {
            return "not root: no mount namespace in which every serial device is the test's own";
        }
        if (peer_ < 0) {
            return "no pseudo-terminal";
        }
        if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
            return "unshare -m does not work here";
        }
        return {};
    }

    // Runs the program (appended as $0) in the namespace, its standard error appended to errorFile.
    std::vector<std::string> Launcher(const fs::path& errorFile) const {
        return {"/usr/bin/unshare",
                "--mount",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                "for d in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*; do if [ -e \"$d\" ]; then mount --bind '" +
                    path_ + "' \"$d\" || exit 97; fi; done; exec \"$0\" 2>>'" + errorFile.string() + "'"};
    }

    // Every byte written to any of the devices so far.
    std::string Written() const {
        std::string bytes;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(master_, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

private:
    int master_ = -1;
    int peer_ = -1;
    std::string path_;
};

// Entries in the prefix being made: the first start moves wine.making to wine once it is whole.
std::size_t EntriesBeingMade(const fs::path& folder) {
    std::size_t count = 0;
    for (const char* name : {"wine.making", "wine"}) {
        std::error_code ignored;
        for (fs::recursive_directory_iterator it(folder / name, ignored), end; it != end;
             it.increment(ignored)) {
            ++count;
        }
    }
    return count;
}

// Ends every Wine process a killed server left on the folder's prefixes, as the unit's SIGKILL would.
void EndWineLeftOn(const fs::path& folder) {
    for (const char* name : {"wine.making", "wine"}) {
        if (fs::exists(folder / name)) {
            const std::string command =
                "WINEPREFIX='" + (folder / name).string() + "' wineserver -k 2>/dev/null";
            [[maybe_unused]] const int ended = std::system(command.c_str());
        }
    }
}

int CountOf(const std::vector<std::string>& entries, const std::string& prefix) {
    return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                          [&](const std::string& e) { return e.starts_with(prefix); }));
}

struct TInterruptRow {
    const char* name;
    // How much of the prefix is made when the signal comes: entries of a whole one are about 1000; or the
    // file of it that has to be there.
    std::size_t made;
    const char* file;
    int signal;
};

void PrintTo(const TInterruptRow& row, std::ostream* out) {
    *out << row.name;
}

class WineFirstStartInterruptedTest : public ::testing::TestWithParam<TInterruptRow> {
protected:
    void StartServer() {
        folder_.StartServer({"QT_QPA_PLATFORM=offscreen"}, {},
                            devices_.Launcher(folder_.Folder().Path() / "stderr.txt"));
    }

    TWatchedSerialDevices devices_;
    TRuntimeFolder folder_;
};

// A first start killed or stopped while the prefix is made leaves no prefix that a later start takes for
// whole: the next start makes it again and serves, and no bridge ever writes to a port nobody mapped. A stop
// ends the first start at once, removing what was made.
TEST_P(WineFirstStartInterruptedTest, TheNextStartServesAndNoBridgeWritesToAnUnmappedPort) {
    if (const std::string why = WineUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (const std::string why = devices_.Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TInterruptRow& row = GetParam();
    const fs::path path = folder_.Folder().Path();
    MakeBridgedFolder(folder_,
                      "[Ports]\r\nCOM1=" + (path / "ttyRF").string() + "\r\n[Serial]\r\nTimeoutMs=2000\r\n",
                      false);
    ASSERT_TRUE(folder_.MakeDatabase());
    ASSERT_TRUE(folder_.StartSimulator());
    StartServer();
    const auto reached = [&] {
        return row.file == nullptr
                   ? EntriesBeingMade(path) >= row.made
                   : fs::exists(path / "wine.making" / row.file) || fs::exists(path / "wine" / row.file);
    };
    ASSERT_TRUE(WaitUntil(reached, 5min)) << EntriesBeingMade(path) << " entries made";
    if (row.signal == SIGKILL) {
        folder_.Server()->Kill();
        EndWineLeftOn(path);
    } else {
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_EQ(folder_.StopServer(30s), std::optional<int>(0));
        // Well within the unit's TimeoutStopSec of 30 s, whatever Wine had left to do.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
        const auto entries = folder_.LogEntries();
        EXPECT_EQ(CountOf(entries, "编码器桥接程序已启动"), 0) << ::testing::PrintToString(entries);
        EXPECT_FALSE(fs::exists(path / "wine")) << "a half-made prefix in place";
        EXPECT_FALSE(fs::exists(path / "wine.making")) << "a half-made prefix left";
    }

    StartServer();
    ASSERT_TRUE(folder_.WaitListening(5min)) << ::testing::PrintToString(folder_.LogEntries());
    EXPECT_EQ(Exchange(folder_.Port(), ReadRequest, 60s), Answer("200", "读卡成功", "31"))
        << ::testing::PrintToString(folder_.LogEntries());
    EXPECT_TRUE(fs::exists(path / "wine" / "system.reg"));
    EXPECT_FALSE(fs::exists(path / "wine.making"));
    ASSERT_EQ(folder_.StopServer(30s), std::optional<int>(0));
    EXPECT_EQ(devices_.Written(), "") << "a bridge wrote to a serial device nobody mapped";
}

const TInterruptRow interruptRows[] = {
    {"KilledAQuarterWay", 250, nullptr, SIGKILL},
    {"KilledHalfWay", 500, nullptr, SIGKILL},
    {"KilledThreeQuartersWay", 750, nullptr, SIGKILL},
    // The moment a prefix used to count as made, before its ports were mapped.
    {"KilledOnceItsRegistryIsWritten", 0, "system.reg", SIGKILL},
    {"StoppedHalfWay", 500, nullptr, SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Rows, WineFirstStartInterruptedTest, ::testing::ValuesIn(interruptRows),
                         [](const auto& row) { return std::string(row.param.name); });

struct TNoBridgeRow {
    const char* name;
    // Changes the folder, and the PATH the server runs with (empty: the test's own), before the start.
    std::string (*prepare)(const fs::path& folder);
    // The one entry that says why, and what to do.
    const char* why;
    const char* what;
    // How often the first start's line is said.
    int firstStartLines;
};

void PrintTo(const TNoBridgeRow& row, std::ostream* out) {
    *out << row.name;
}

class WineNoBridgeTest : public ::testing::TestWithParam<TNoBridgeRow> {};

// Why no bridge can start is said once, with what to do; each later card operation tries again quietly (so
// that what is installed meanwhile is used) and the first start's line is said at most once. Wine's own
// output stays out of the server's standard error.
TEST_P(WineNoBridgeTest, WhyNoBridgeStartsIsSaidOnceWithWhatToDo) {
    if (const std::string why = WineUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TNoBridgeRow& row = GetParam();
    if (std::string(row.name).find("User") != std::string::npos && ::geteuid() != 0) {
        GTEST_SKIP() << "not root: no folder of another user to start on";
    }
    TRuntimeFolder folder;
    const fs::path path = folder.Folder().Path();
    MakeBridgedFolder(
        folder, "[Ports]\r\nCOM1=" + (path / "ttyRF").string() + "\r\n[Serial]\r\nTimeoutMs=2000\r\n", false);
    ASSERT_TRUE(folder.MakeDatabase());
    ASSERT_TRUE(folder.StartSimulator());
    const std::string searchPath = row.prepare(path);
    const fs::path errors = path / "stderr.txt";
    folder.StartServer({"QT_QPA_PLATFORM=offscreen"}, {},
                       {"/bin/sh", "-c",
                        (searchPath.empty() ? std::string() : "export PATH='" + searchPath + "'; ") +
                            "exec \"$0\" 2>>'" + errors.string() + "'"});
    ASSERT_TRUE(folder.WaitListening(3min)) << ::testing::PrintToString(folder.LogEntries());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Exchange(folder.Port(), ReadRequest, 60s), Answer("500", "读卡失败", "0"));
    }
    const auto entries = folder.LogEntries();
    EXPECT_EQ(CountOf(entries, "编码器桥接程序无法启动: "), 1) << ::testing::PrintToString(entries);
    EXPECT_EQ(CountOf(entries, std::string("编码器桥接程序无法启动: ") + row.why), 1)
        << ::testing::PrintToString(entries);
    const auto said = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
        return e.starts_with("编码器桥接程序无法启动: ");
    });
    EXPECT_TRUE(said != entries.end() && said->find(row.what) != std::string::npos)
        << ::testing::PrintToString(entries);
    EXPECT_EQ(CountOf(entries, "正在建立编码器桥接程序的Wine环境"), row.firstStartLines)
        << ::testing::PrintToString(entries);
    EXPECT_FALSE(fs::exists(path / "wine.making"));
    ASSERT_EQ(folder.StopServer(30s), std::optional<int>(0));
    EXPECT_EQ(ReadFileBytes(errors).find("wine:"), std::string::npos) << ReadFileBytes(errors);
}

// A folder of programs standing in for Wine: wineserver runs until ended, wine says what a Wine without its
// 32-bit half says and fails.
std::string WithoutThirtyTwoBitWine(const fs::path& folder) {
    const fs::path bin = folder / "fake-wine";
    fs::create_directory(bin);
    WriteFileBytes(bin / "wineserver", "#!/bin/sh\ncase \"$1\" in -k) exit 0;; esac\nexec /bin/sleep 600\n");
    WriteFileBytes(bin / "wine",
                   "#!/bin/sh\necho 'wine: it looks like wine32 is missing, you should install it.' >&2\n"
                   "exit 1\n");
    for (const char* program : {"wineserver", "wine"}) {
        fs::permissions(bin / program, fs::perms(0755));
    }
    return bin.string();
}

const TNoBridgeRow noBridgeRows[] = {
    {"WineMissing",
     [](const fs::path& folder) {
         fs::create_directory(folder / "empty-bin");
         return (folder / "empty-bin").string();
     },
     "找不到Wine", "wine32", 0},
    {"WinebootFailsWithoutThirtyTwoBitWine", WithoutThirtyTwoBitWine, "无法建立Wine环境", "wine32", 1},
    {"APrefixOfAnotherUser",
     [](const fs::path& folder) {
         fs::create_directory(folder / "wine");
         [[maybe_unused]] const int changed = ::chown((folder / "wine").c_str(), 65534, 65534);
         return std::string();
     },
     "Wine环境", "请以该服务用户运行服务器", 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, WineNoBridgeTest, ::testing::ValuesIn(noBridgeRows),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
