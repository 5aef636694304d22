#include "encoder/RfBridgeUnit.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "encoder/VendorLibraryUnit.h"
#include "LogReader.h"
#include "records/LogFileUnit.h"
#include "settings/OptionUnit.h"
#include "TempFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The fake bridge program with the given behaviour; counts the launcher's own steps.
class TFakeLauncher : public TRfBridgeLauncher {
public:
    TFakeLauncher(std::vector<std::string> arguments, int& ends, const bool* stop = nullptr)
        : arguments_(std::move(arguments)), ends_(ends), stop_(stop) {}
    TOutcome Prepare() override { return {}; }
    TPipedProcess::TOptions Command() override { return {FAKE_RF_BRIDGE, arguments_, {}, 0, true, {}}; }
    void End() override { ++ends_; }
    bool StopAsked() const override { return stop_ != nullptr && *stop_; }

private:
    std::vector<std::string> arguments_;
    int& ends_;
    const bool* stop_;
};

// A launcher that cannot start a bridge while why holds a reason, and starts the serving fake otherwise.
class TRefusingLauncher : public TRfBridgeLauncher {
public:
    TRefusingLauncher(std::string record, const std::string& why) : record_(std::move(record)), why_(why) {}
    TOutcome Prepare() override {
        if (!why_.empty()) {
            return Failure(why_);
        }
        return {};
    }
    TPipedProcess::TOptions Command() override {
        return {FAKE_RF_BRIDGE, {record_, "serve"}, {}, 0, true, {}};
    }
    void End() override {}

private:
    std::string record_;
    const std::string& why_;
};

// Programs standing in for Wine, alone on PATH while this lives: wineserver runs until it is ended (-k ends
// at once); wine, for wineboot, does what the file wine.does beside it says ("fail": says so on its standard
// error and fails; "make": makes a registry and COM links that lead to the machine's ports; "hang": never
// ends), and for the bridge ends at once, so that it never says Ready. Without programs, nothing is on PATH.
class TFakeWine {
public:
    TFakeWine(const std::filesystem::path& folder, bool withPrograms) : bin_(folder / "fake-wine") {
        namespace fs = std::filesystem;
        fs::create_directories(bin_);
        if (withPrograms) {
            WriteFileBytes(bin_ / "wineserver",
                           "#!/bin/sh\ncase \"$1\" in -k) exit 0;; esac\nexec /bin/sleep 600\n");
            WriteFileBytes(
                bin_ / "wine",
                "#!/bin/sh\n[ \"$1\" = wineboot ] || exit 0\ncase \"$(/bin/cat \"$0.does\")\" in\n"
                "fail) echo 'wine: it looks like wine32 is missing' >&2; exit 1;;\n"
                "make) /bin/mkdir -p \"$WINEPREFIX/dosdevices\" && echo 'WINE REGISTRY Version 2' > "
                "\"$WINEPREFIX/system.reg\" && /bin/ln -s /dev/ttyS0 \"$WINEPREFIX/dosdevices/com1\" && "
                "/bin/ln -s /dev/ttyS1 \"$WINEPREFIX/dosdevices/com2\";;\n"
                "*) exec /bin/sleep 600;;\nesac\n");
            for (const char* program : {"wineserver", "wine"}) {
                fs::permissions(bin_ / program, fs::perms(0755));
            }
        }
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        ::setenv("PATH", bin_.c_str(), 1);
    }
    ~TFakeWine() { ::setenv("PATH", oldPath_.c_str(), 1); }
    TFakeWine(const TFakeWine&) = delete;
    TFakeWine& operator=(const TFakeWine&) = delete;

    void Does(const std::string& what) const { WriteFileBytes(bin_ / "wine.does", what); }

private:
    std::filesystem::path bin_;
    std::string oldPath_;
};

class RfBridgeTest : public ::testing::Test {
protected:
    RfBridgeTest() {
        option_->PortName.Set("COM1");
        option_->HotelId.Set("12345678");
    }
    void TearDown() override { libraries_.EndBridge(); }

    // Where the libraries, the bridges and the launchers of this test write.
    TLog TestLog() const { return TLog(log_.get()); }

    // The libraries served by a fake bridge: mode and, for a misbehaving one, the call it fails.
    void UseFakeBridge(const std::string& mode, int call = 0,
                       std::chrono::milliseconds callLimit = std::chrono::seconds(10),
                       std::chrono::milliseconds startLimit = std::chrono::seconds(30)) {
        std::vector<std::string> arguments{record_, mode};
        if (call != 0) {
            arguments.push_back(std::to_string(call));
        }
        ASSERT_TRUE(libraries_.UseBridge(
            std::make_unique<TRfBridge>(std::make_unique<TFakeLauncher>(arguments, ends_),
                                        TRfBridge::TLimits{callLimit, startLimit}, TestLog())));
    }

    void UseBridge(std::unique_ptr<TRfBridgeLauncher> launcher) {
        ASSERT_TRUE(libraries_.UseBridge(
            std::make_unique<TRfBridge>(std::move(launcher), TRfBridge::TLimits{}, TestLog())));
    }

    // The calls the fake bridges received, one line each: the call's letter and its fields in hexadecimal.
    std::vector<std::string> Received() const {
        std::vector<std::string> lines;
        std::ifstream file(record_);
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> LogEntries() const { return ReadLogEntries(log_->FileName); }

    TTempFolder folder_;
    std::string record_ = (folder_.Path() / "calls.txt").string();
    std::unique_ptr<TLogFile> log_ = std::make_unique<TLogFile>((folder_.Path() / "test.LOG").string());
    std::unique_ptr<TOption> option_ = std::make_unique<TOption>((folder_.Path() / "Option.ini").string());
    TTempFolder libraryFolder_;
    TVendorLibraries libraries_{libraryFolder_.Folder(), TestLog()};
    int ends_ = 0;
};

TEST_F(RfBridgeTest, EachEntryPointMakesOneCallWithItsBytesAndResultsUnchanged) {
    UseFakeBridge("serve");
    const TScRFwt7Functions* scRFwt7 = libraries_.ScRFwt7();
    const TScRFwt8Functions* scRFwt8 = libraries_.ScRFwt8();
    ASSERT_NE(scRFwt7, nullptr);
    ASSERT_NE(scRFwt8, nullptr);
    // Every byte but NUL, GBK's lead and trail bytes among them.
    std::string text;
    // NUL is left out because the text is passed as a C string and would end there. That leaves
    // 255 bytes.
    for (int c = 1; c < 256; ++c) {
        text.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(scRFwt7->OPEN_COM(3), 0);
    EXPECT_EQ(scRFwt7->myRFGuestCard(text.c_str()), 0);
    char buffer[CardIdBufferSize];
    // Filled with a letter so that the comparison below succeeds only if the call also writes the
    // NUL that ends the text.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(scRFwt7->ReadCardID(buffer), 0);
    EXPECT_STREQ(buffer, "1F");
    EXPECT_EQ(scRFwt7->WriteCardXX("东楼"), 0);
    EXPECT_STREQ(scRFwt8->ReadSysPasCard(8), "HOTEL8");
    // A null pointer from the DLL stays null for the caller.
    EXPECT_EQ(scRFwt8->ReadSysPasCard(5), nullptr);
    EXPECT_EQ(scRFwt7->CLOSE_COM(), 0);

    std::string hexText;
    char digits[3];
    for (const char c : text) {
        // Without the cast a signed char such as 0x80 would widen to FFFFFF80 and be cut to FF by
        // the three-byte buffer.
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(c));
        hexText += digits;
    }
    // Numbers travel as four bytes, lowest first, so port 3 is 03000000. A text carries its length
    // in bytes in front: 255 gives FF000000, and the two Chinese characters take six bytes in
    // UTF-8, hence 06000000. A call without arguments leaves nothing after its letter.
    EXPECT_EQ(Received(),
              (std::vector<std::string>{"O 03000000", "G FF000000" + hexText, "R ", "W 06000000E4B89CE6A5BC",
                                        "P 08000000", "P 05000000", "C "}));
    // One start, logged with the bridge's process id.
    const auto entries = LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].starts_with("编码器桥接程序已启动(进程号")) << entries[0];
}

struct TMisbehaviourRow {
    const char* name;
    const char* mode;
    // What the log says of the failed call.
    const char* reason;
};

TEST_F(RfBridgeTest, ABridgeThatFailsMidCallFailsThatCallOnceAndTheNextCallRunsInANewBridge) {
    const TMisbehaviourRow rows[] = {
        {"dies", "die", "编码器桥接程序调用ReadCardID失败: 已退出(退出码3)，已结束它，下次调用时重新启动"},
        {"hangs", "hang",
         "编码器桥接程序调用ReadCardID失败: 超时没有回答(限时1500毫秒)，已结束它，下次调用时重新启动"},
        {"writes garbage", "garbage",
         "编码器桥接程序调用ReadCardID失败: 回答的长度无法读取，已结束它，下次调用时重新启动"},
        {"answers another call", "wrongcall",
         "编码器桥接程序调用ReadCardID失败: 回答无法读取，已结束它，下次调用时重新启动"},
        {"answers without fields", "short",
         "编码器桥接程序调用ReadCardID失败: 回答无法读取，已结束它，下次调用时重新启动"},
    };
    for (const TMisbehaviourRow& row : rows) {
        SCOPED_TRACE(row.name);
        libraries_.EndBridge();
        std::filesystem::remove(record_);
        std::filesystem::remove(log_->FileName);
        UseFakeBridge(row.mode, 2, std::chrono::milliseconds(1500));
        TScRF75Doorlock doorlock(libraries_, *option_, TLog(log_.get()));
        ASSERT_TRUE(doorlock.OpenPort());
        const int firstBridge = libraries_.Bridge()->ProcessId();

        const auto began = std::chrono::steady_clock::now();
        int64_t cardNo = 0;
        EXPECT_FALSE(doorlock.ReadCard(cardNo));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
        EXPECT_EQ(cardNo, 0);
        EXPECT_EQ(libraries_.Bridge()->ProcessId(), 0);
        // The bridge's process is gone, not left behind.
        EXPECT_EQ(::kill(firstBridge, 0), -1);

        // The next card operation reopens the port in a new bridge and is served; the failed call was never
        // sent again, and closing the port the ended bridge held started no bridge of its own.
        EXPECT_TRUE(doorlock.ReadCard(cardNo));
        EXPECT_EQ(cardNo, 31);
        EXPECT_NE(libraries_.Bridge()->ProcessId(), 0);
        EXPECT_NE(libraries_.Bridge()->ProcessId(), firstBridge);
        EXPECT_EQ(Received(), (std::vector<std::string>{"O 01000000", "R ", "O 01000000", "R "}));
        const auto entries = LogEntries();
        ASSERT_EQ(entries.size(), 7u) << ::testing::PrintToString(entries);
        EXPECT_EQ(entries[2], row.reason);
        EXPECT_EQ(entries[3], "读卡失败串口错误!");
        EXPECT_TRUE(entries[4].starts_with("编码器桥接程序已启动(进程号")) << entries[4];
        EXPECT_EQ(entries[5], "串口打开成功:COM1");
        EXPECT_EQ(entries[6], "读卡成功,卡号为:31");
    }
}

// A bridge that never says Ready, or crashes before it does, fails its start; the next call tries again.
TEST_F(RfBridgeTest, ABridgeThatNeverGetsReadyFailsWithinTheStartLimitAndIsTriedAgainAtTheNextCall) {
    const struct {
        const char* mode;
        const char* reason;
    } rows[] = {
        {"noready", "编码器桥接程序启动失败: 超时没有回答"},
        // A DLL's own thread, started as it loaded, crashed before the bridge was ready.
        {"crashbeforeready", "编码器桥接程序启动失败: 在调用之外崩溃(异常代码0xC0000005)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        libraries_.EndBridge();
        std::filesystem::remove(log_->FileName);
        UseFakeBridge(row.mode, 0, std::chrono::seconds(10), std::chrono::milliseconds(1500));
        TScRF75Doorlock doorlock(libraries_, *option_, TLog(log_.get()));
        EXPECT_FALSE(doorlock.OpenPort());
        int64_t cardNo = 0;
        EXPECT_FALSE(doorlock.ReadCard(cardNo));
        const auto entries = LogEntries();
        ASSERT_EQ(entries.size(), 4u) << ::testing::PrintToString(entries);
        EXPECT_EQ(entries[0], row.reason);
        EXPECT_EQ(entries[1], "串口打开失败:COM1");
        EXPECT_EQ(entries[2], row.reason);
        EXPECT_EQ(entries[3], "读卡失败串口错误!");
        EXPECT_TRUE(Received().empty());
    }
}

// A DLL that failed to load stays failed in its process: the bridge is ended after the call, and the first
// card operation after a complete DLL was copied over it loads that one.
TEST_F(RfBridgeTest, ABridgeWhoseLibraryDidNotLoadIsEndedAndTheNextCardOperationLoadsItAfresh) {
    const std::string brokenDll = (folder_.Path() / "broken").string();
    std::ofstream(brokenDll) << "";
    UseBridge(
        std::make_unique<TFakeLauncher>(std::vector<std::string>{record_, "unloaded", brokenDll}, ends_));
    TScRF75Doorlock doorlock(libraries_, *option_, TLog(log_.get()));
    EXPECT_FALSE(doorlock.OpenPort());
    EXPECT_EQ(libraries_.Bridge()->ProcessId(), 0);
    int64_t cardNo = 0;
    EXPECT_FALSE(doorlock.ReadCard(cardNo));
    EXPECT_EQ(libraries_.Bridge()->ProcessId(), 0);

    std::filesystem::remove(brokenDll);
    EXPECT_TRUE(doorlock.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 31);
    // A bridge with its libraries keeps running.
    EXPECT_NE(libraries_.Bridge()->ProcessId(), 0);
    EXPECT_EQ(Received(), (std::vector<std::string>{"O 01000000", "R ", "R "}));
    const auto entries = LogEntries();
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(),
                      [](const std::string& e) { return e.starts_with("编码器桥接程序已启动(进程号"); }),
        3)
        << ::testing::PrintToString(entries);
    // The failure is said once, however many bridges met it.
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         std::string("加载动态库scRFwt7.dll失败:no entry point WriteCardXX: error 127")),
              1)
        << ::testing::PrintToString(entries);
}

// Wine missing or a prefix that cannot be made is said once; every later card operation tries again quietly
// and is served once the cause is gone. A new cause is said again.
TEST_F(RfBridgeTest, WhyNoBridgeCanStartIsSaidOnceUntilItChangesAndALaterCallStartsOneOnceItCan) {
    std::string why = "找不到Wine";
    UseBridge(std::make_unique<TRefusingLauncher>(record_, why));
    TScRF75Doorlock doorlock(libraries_, *option_, TLog(log_.get()));
    EXPECT_FALSE(doorlock.OpenPort());
    int64_t cardNo = 0;
    EXPECT_FALSE(doorlock.ReadCard(cardNo));
    EXPECT_FALSE(doorlock.ReadCard(cardNo));
    why = "无法建立Wine环境(wineboot --init 失败，用时0.1秒)";
    EXPECT_FALSE(doorlock.ReadCard(cardNo));
    // The same cause that took longer this time is no new one.
    why = "无法建立Wine环境(wineboot --init 失败，用时12.5秒)";
    EXPECT_FALSE(doorlock.ReadCard(cardNo));
    why.clear();
    EXPECT_TRUE(doorlock.OpenPort());
    std::vector<std::string> notStarted;
    const auto entries = LogEntries();
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(notStarted),
                 [](const std::string& e) { return e.starts_with("编码器桥接程序无法启动"); });
    EXPECT_EQ(notStarted,
              (std::vector<std::string>{"编码器桥接程序无法启动: 找不到Wine",
                                        "编码器桥接程序无法启动: 无法建立Wine环境(wineboot --init "
                                        "失败，用时0.1秒)"}));
    EXPECT_TRUE(entries.back() == "串口打开成功:COM1" &&
                entries[entries.size() - 2].starts_with("编码器桥接程序已启动(进程号"))
        << ::testing::PrintToString(entries);
}

TEST_F(RfBridgeTest, ShutdownWithNoBridgeRunningClosesNoPortAndStartsNoBridge) {
    UseFakeBridge("serve");
    TScRF75Doorlock doorlock(libraries_, *option_, TLog(log_.get()));
    EXPECT_TRUE(doorlock.ClosePort());
    libraries_.EndBridge();
    EXPECT_TRUE(Received().empty());
    EXPECT_TRUE(LogEntries().empty()) << ::testing::PrintToString(LogEntries());
}

struct TLimitRow {
    const char* name;
    std::string bridgeSection;
    std::chrono::milliseconds call;
    // What the log says of the setting, if anything.
    std::vector<std::string> entries;
};

TEST_F(RfBridgeTest, CallTimeoutMsIsBoundedAndAValueAboveTheBoundIsSaid) {
    const TLimitRow rows[] = {
        {"absent", "", std::chrono::milliseconds(10'000), {}},
        {"too short to mean anything", "CallTimeoutMs=500\r\n", std::chrono::milliseconds(10'000), {}},
        {"within the bound", "CallTimeoutMs=15000\r\n", std::chrono::milliseconds(15'000), {}},
        {"the bound", "CallTimeoutMs=20000\r\n", std::chrono::milliseconds(20'000), {}},
        {"above the bound",
         "CallTimeoutMs=600000\r\n",
         std::chrono::milliseconds(20'000),
         {"scRFwt.ini的[Bridge]中CallTimeoutMs=600000超过上限20000，按20000毫秒计"}},
    };
    for (const TLimitRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(log_->FileName);
        const std::string ini = (folder_.Path() / "scRFwt.ini").string();
        std::ofstream(ini, std::ios::trunc) << "[Bridge]\r\n"
                                            << row.bridgeSection << "StartTimeoutMs=5000\r\n";
        const TRfBridge::TLimits limits = BridgeLimits(ini, TestLog());
        EXPECT_EQ(limits.Call, row.call);
        EXPECT_EQ(limits.Start, std::chrono::milliseconds(5000));
        EXPECT_EQ(LogEntries(), row.entries);
    }
}

struct TWineRow {
    const char* name;
    // scRFwt.ini's [Ports]; whether Wine's programs are there, and what wineboot does; whether a stop is
    // asked.
    std::string ports;
    bool wine;
    const char* wineboot;
    bool stop;
    // The entries Start leaves, in order, each up to its first '*' (what follows varies: times).
    std::vector<std::string> entries;
    // Whether the prefix stands in its place afterwards.
    bool prefix;
    // Whether a prefix without its registry, as an interrupted first start of an earlier version left it,
    // stands there before.
    bool halfMade = false;
};

// The Wine launcher's own steps with programs standing in for Wine: what it says when no bridge can start,
// the first start's two lines, a prefix made beside its place and moved in with its ports mapped and no COM
// link leading elsewhere, and a stop during the first start. Nothing half-made is left in any row.
TEST_F(RfBridgeTest, TheWineLauncherMakesThePrefixWholeOrNotAtAllAndSaysWhyNoBridgeStarts) {
    const std::string data = libraryFolder_.Folder();
    const std::string prefix = data + "wine";
    const std::string firstStart = "正在建立编码器桥接程序的Wine环境" + prefix + "，第一次需要较长时间";
    const std::string mapped = "[Ports]\r\nCOM1=" + data + "ttyRF\r\n";
    const TWineRow rows[] = {
        {"a port nobody mapped",
         "",
         true,
         "make",
         false,
         {"编码器桥接程序无法启动: COM1没有映射到设备: 请在" + data +
          "scRFwt.ini的[Ports]中写明COM1=设备路径"},
         false},
        {"Wine missing",
         mapped,
         false,
         "",
         false,
         {"编码器桥接程序无法启动: 找不到Wine(PATH中没有wine): 请安装软件包wine和wine32(sudo dpkg "
          "--add-architecture "
          "i386 && sudo apt update && sudo apt install wine wine32)"},
         false},
        {"wineboot fails (no 32-bit Wine)",
         mapped,
         true,
         "fail",
         false,
         {firstStart,
          "编码器桥接程序无法启动: 无法建立Wine环境" + prefix + "(wineboot --init 失败: 退出码1，用时*"},
         false},
        {"a stop during the first start",
         mapped,
         true,
         "hang",
         true,
         {firstStart,
          "编码器桥接程序无法启动: 建立Wine环境时收到停止请求，已删除未完成的" + data + "wine.making(用时*"},
         false},
        {"a first start that makes the prefix",
         mapped,
         true,
         "make",
         false,
         // A bridge that starts and then fails is said each time; the prefix, made, is not made again.
         {firstStart, "编码器桥接程序的Wine环境已建立，用时*", "编码器桥接程序启动失败: 已退出(退出码0)",
          "编码器桥接程序启动失败: 已退出(退出码0)"},
         true},
        {"a prefix half made in its place",
         mapped,
         true,
         "make",
         false,
         {"Wine环境" + prefix + "不完整(没有system.reg)，删除后重新建立", firstStart,
          "编码器桥接程序的Wine环境已建立，用时*", "编码器桥接程序启动失败: 已退出(退出码0)",
          "编码器桥接程序启动失败: 已退出(退出码0)"},
         true,
         true},
    };
    for (const TWineRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(log_->FileName);
        std::filesystem::remove_all(prefix);
        if (row.halfMade) {
            std::filesystem::create_directories(prefix + "/drive_c");
        }
        WriteFileBytes(data + "scRFwt.ini", row.ports);
        const TFakeWine wine(folder_.Path() / row.name, row.wine);
        wine.Does(row.wineboot);
        int stop[2] = {-1, -1};
        ASSERT_EQ(::pipe(stop), 0);
        if (row.stop) {
            ASSERT_EQ(::write(stop[1], "x", 1), 1);
        }
        {
            TRfBridge bridge(MakeWineLauncher(data, data, option_.get(), TestLog(), stop[0]),
                             TRfBridge::TLimits{}, TestLog());
            const auto began = std::chrono::steady_clock::now();
            EXPECT_FALSE(bridge.Start());
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
            // Tried again quietly: nothing more is said, the first start's line included.
            EXPECT_FALSE(bridge.Start());
        }
        ::close(stop[0]);
        ::close(stop[1]);
        const auto entries = LogEntries();
        ASSERT_EQ(entries.size(), row.entries.size()) << ::testing::PrintToString(entries);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string& expected = row.entries[i];
            const std::size_t varies = expected.find('*');
            EXPECT_EQ(entries[i].substr(0, varies), expected.substr(0, varies));
        }
        EXPECT_FALSE(std::filesystem::exists(data + "wine.making"));
        EXPECT_EQ(std::filesystem::exists(prefix + "/system.reg"), row.prefix);
        if (row.prefix) {
            EXPECT_NE(ReadFileBytes(prefix + "/system.reg").find("\"COM1\"=\"" + data + "ttyRF\""),
                      std::string::npos);
            EXPECT_FALSE(std::filesystem::is_symlink(prefix + "/dosdevices/com1"));
            EXPECT_FALSE(std::filesystem::is_symlink(prefix + "/dosdevices/com2"));
        }
        if (std::string(row.wineboot) == "fail") {
            // Wine's own words go to their file, not to the server's standard error.
            EXPECT_NE(ReadFileBytes(data + "wine-init.log").find("wine32 is missing"), std::string::npos);
        }
    }
}

// Every entry the README's table of bridge failures lists is one the server writes: each is met here, with
// "…" standing for what varies.
TEST_F(RfBridgeTest, TheReadmesTableOfBridgeEntriesListsOnlyWhatTheServerWrites) {
    std::vector<std::string> said;
    const auto keep = [&] {
        const auto entries = LogEntries();
        said.insert(said.end(), entries.begin(), entries.end());
        std::filesystem::remove(log_->FileName);
    };
    const std::string brokenDll = (folder_.Path() / "broken").string();
    std::ofstream(brokenDll) << "";
    for (const std::vector<std::string>& fake : {std::vector<std::string>{"die", "1"},
                                                 {"hang", "1"},
                                                 {"wrongcall", "1"},
                                                 {"noready"},
                                                 {"crashbeforeready"},
                                                 {"codepage"},
                                                 {"crash", "1"},
                                                 {"overrun", "1"},
                                                 {"cut"},
                                                 {"unloaded", brokenDll}}) {
        std::filesystem::remove(record_);
        std::vector<std::string> arguments{record_};
        arguments.insert(arguments.end(), fake.begin(), fake.end());
        TRfBridge bridge(std::make_unique<TFakeLauncher>(arguments, ends_),
                         TRfBridge::TLimits{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)},
                         TestLog());
        bridge.Call<rfbridge::TOpenCom>({1});
        if (fake.front() == "cut") {
            bridge.Call<rfbridge::TReadSysPasCard>({1});
        }
        keep();
    }
    const std::string data = libraryFolder_.Folder();
    for (const char* wineboot : {"", "fail", "hang"}) {
        WriteFileBytes(data + "scRFwt.ini",
                       std::string("[Ports]\r\nCOM1=") + (*wineboot != 0 ? "/dev/null" : ""));
        const TFakeWine wine(folder_.Path() / ("wine-" + std::string(wineboot)), *wineboot != 0);
        wine.Does(wineboot);
        int stop[2] = {-1, -1};
        ASSERT_EQ(::pipe(stop), 0);
        ASSERT_EQ(::write(stop[1], "x", std::string(wineboot) == "hang" ? 1 : 0),
                  std::string(wineboot) == "hang" ? 1 : 0);
        TRfBridge(MakeWineLauncher(data, data, option_.get(), TestLog(), stop[0]), TRfBridge::TLimits{},
                  TestLog())
            .Start();
        ::close(stop[0]);
        ::close(stop[1]);
        keep();
    }
    {
        const TFakeWine noWine(folder_.Path() / "no-wine", false);
        TRfBridge(MakeWineLauncher(data, data, option_.get(), TestLog()), TRfBridge::TLimits{}, TestLog())
            .Start();
        keep();
    }
    if (::geteuid() == 0) {
        std::filesystem::create_directory(data + "wine");
        ASSERT_EQ(::chown((data + "wine").c_str(), 65534, 65534), 0);
        TRfBridge(MakeWineLauncher(data, data, option_.get(), TestLog()), TRfBridge::TLimits{}, TestLog())
            .Start();
        std::filesystem::remove(data + "wine");
        keep();
    }
    WriteFileBytes(data + "scRFwt.ini", "[Bridge]\r\nCallTimeoutMs=60000\r\n");
    BridgeLimits(data + "scRFwt.ini", TestLog());
    keep();

    const std::string readme = ReadFileBytes(std::filesystem::path(DOORLOCK_SOURCE_DIR) / "README.md");
    const std::size_t table = readme.find("| log entry | meaning |");
    ASSERT_NE(table, std::string::npos);
    std::istringstream lines(readme.substr(table));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    int listed = 0;
    while (std::getline(lines, line) && line.starts_with("| `")) {
        const std::string entry = line.substr(3, line.find("` |") - 3);
        ++listed;
        // "…" stands for what varies; every other piece is the server's own, in order.
        std::vector<std::string> pieces;
        for (std::size_t from = 0;;) {
            const std::size_t ellipsis = entry.find("…", from);
            pieces.push_back(entry.substr(from, ellipsis - from));
            if (ellipsis == std::string::npos) {
                break;
            }
            from = ellipsis + std::string("…").size();
        }
        const bool written = std::any_of(said.begin(), said.end(), [&](const std::string& e) {
            std::size_t at = 0;
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                const std::size_t found = e.find(pieces[i], at);
                if (found == std::string::npos || (i == 0 && found != 0)) {
                    return false;
                }
                at = found + pieces[i].size();
            }
            return pieces.back().empty() || at == e.size();
        });
        if (entry.find("属于用户") != std::string::npos && ::geteuid() != 0) {
            std::cout << "not root: no prefix of another user to check \"" << entry << "\" against\n";
            continue;
        }
        EXPECT_TRUE(written) << entry << "\nis not among what the server wrote:\n"
                             << ::testing::PrintToString(said);
    }
    EXPECT_GE(listed, 10);
}

// Wine's first start of a bridge may take minutes: a stop asked meanwhile ends the wait at once.
TEST_F(RfBridgeTest, AStopAskedWhileTheBridgeGetsReadyEndsTheWait) {
    const bool stop = true;
    UseBridge(std::make_unique<TFakeLauncher>(std::vector<std::string>{record_, "noready"}, ends_, &stop));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(libraries_.Bridge()->Start());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(LogEntries(), std::vector<std::string>{"编码器桥接程序启动失败: 收到停止请求"});
    EXPECT_EQ(libraries_.Bridge()->ProcessId(), 0);
}

TEST_F(RfBridgeTest, EndingTheBridgeEndsItsProcessAndTheLaunchersHelpers) {
    UseFakeBridge("serve");
    // Setting up a bridge does not run it, so it is started explicitly here to have a process to
    // end.
    ASSERT_TRUE(libraries_.Bridge()->Start());
    const int bridge = libraries_.Bridge()->ProcessId();
    ASSERT_GT(bridge, 0);
    libraries_.EndBridge();
    EXPECT_EQ(::kill(bridge, 0), -1);
    // ESRCH means there is no such process, whereas a refused permission would also return -1.
    // errno has to be read before another system call can change it.
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ends_, 1);
    // Afterwards nothing reaches a library any more, nor starts a bridge.
    EXPECT_EQ(libraries_.ScRFwt7(), nullptr);
    EXPECT_EQ(libraries_.ScRFwt8(), nullptr);
}

// Calls from several threads at once (the requests' threads and the windows' thread) each get their own
// answer; the one call the bridge dies in fails alone, and the bridge starts again once for the others.
TEST_F(RfBridgeTest, CallsFromSeveralThreadsAtOnceGetTheirOwnAnswersAndOneFailedCallRestartsTheBridgeOnce) {
    constexpr int Threads = 8;
    constexpr int CallsEach = 10;
    constexpr int DyingCall = 20;
    UseFakeBridge("die", DyingCall);
    const TScRFwt8Functions* scRFwt8 = libraries_.ScRFwt8();
    ASSERT_NE(scRFwt8, nullptr);
    std::atomic<int> failed{0};
    // One list for each thread, so no lock is needed to add to them; they are read only after the
    // threads have been joined.
    std::vector<std::string> wrong[Threads];
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < CallsEach; ++i) {
                    // Each call gets an index of its own, thread 3 in round 7 asking for 1307, so
                    // an answer that reached the wrong thread is recognised by its text. None is
                    // 5, which the fake answers with a null pointer.
                    const int index = 1000 + t * 100 + i;
                    const char* answer = scRFwt8->ReadSysPasCard(index);
                    const std::string text = answer != nullptr ? answer : "(null)";
                    // A failed call returns this text and not a null pointer, which lets it be
                    // counted apart from answers that got mixed up.
                    if (text == "Error: the encoder bridge failed") {
                        ++failed;
                    } else if (text != "HOTEL" + std::to_string(index)) {
                        wrong[t].push_back(std::to_string(index) + ": " + text);
                    }
                    // The result is not checked; the question is asked to mix with calls that
                    // other threads have under way.
                    libraries_.Bridge()->ProcessId();
                }
            });
        }
    }
    EXPECT_EQ(failed.load(), 1);
    for (const auto& answers : wrong) {
        EXPECT_TRUE(answers.empty()) << ::testing::PrintToString(answers);
    }
    // Each call was sent once, the failed one included.
    EXPECT_EQ(Received().size(), std::size_t{Threads * CallsEach});
    const auto entries = LogEntries();
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(),
                      [](const std::string& e) { return e.starts_with("编码器桥接程序已启动(进程号"); }),
        2);
    EXPECT_EQ(std::count(
                  entries.begin(), entries.end(),
                  std::string(
                      "编码器桥接程序调用ReadSysPasCard失败: 已退出(退出码3)，已结束它，下次调用时重新启动")),
              1)
        << ::testing::PrintToString(entries);
}

TEST_F(RfBridgeTest, OnlyOneSetOfLibrariesInTheProcessUsesABridge) {
    UseFakeBridge("serve");
    TTempFolder other;
    TVendorLibraries second(other.Folder(), TestLog());
    EXPECT_FALSE(second.UseBridge(std::make_unique<TRfBridge>(
        std::make_unique<TFakeLauncher>(std::vector<std::string>{record_, "serve"}, ends_),
        TRfBridge::TLimits{}, TestLog())));
}

// One registry text before the change, the devices by port number, and the text expected
// afterwards; no value means that the mapping is refused.
struct TPortsRow {
    const char* name;
    std::string before;
    std::map<int, std::string> ports;
    std::optional<std::string> after;
};

TEST_F(RfBridgeTest, WinePortsHoldTheMappedDevicesAndSwitchEveryOtherPortOff) {
    const std::string off =
        "\"COM2\"=\"\"\n\"COM3\"=\"\"\n\"COM4\"=\"\"\n\"COM5\"=\"\"\n\"COM6\"=\"\"\n\"COM7\"=\"\"\n"
        "\"COM8\"=\"\"\n\"COM9\"=\"\"\n";
    const TPortsRow rows[] = {
        {"the key's values give way, its time and the next key stay",
         "WINE REGISTRY Version 2\n\n[Software\\\\Wine\\\\Ports] "
         "1797692975\n#time=1dd8\n\"COM1\"=\"/dev/ttyS0\"\n"
         "\"COM7\"=\"/dev/old\"\n\n[System\\\\Next] 1\n\"a\"=\"b\"\n",
         {{1, "/run/x/ttyRF"}},
         "WINE REGISTRY Version 2\n\n[Software\\\\Wine\\\\Ports] "
         "1797692975\n#time=1dd8\n\"COM1\"=\"/run/x/ttyRF\"\n" +
             off + "\n[System\\\\Next] 1\n\"a\"=\"b\"\n"},
        {"a prefix without the key gets it at the end",
         "WINE REGISTRY Version 2\n",
         {{1, "/dev/ttyUSB0"}},
         "WINE REGISTRY Version 2\n\n[Software\\\\Wine\\\\Ports]\n\"COM1\"=\"/dev/ttyUSB0\"\n" + off},
        {"a device path the file would have to escape",
         "WINE REGISTRY Version 2\n",
         {{1, "/dev/a\"b"}},
         std::nullopt},
    };
    for (const TPortsRow& row : rows) {
        SCOPED_TRACE(row.name);
        const TResult<std::string> written = WithWinePorts(row.before, row.ports);
        ASSERT_EQ(written.Ok(), row.after.has_value());
        if (row.after) {
            EXPECT_EQ(written.Value(), *row.after);
        } else {
            EXPECT_EQ(written.Why(), "scRFwt.ini的[Ports]中的设备路径含有无法写入Wine注册表的字符");
        }
    }
}

} // namespace
