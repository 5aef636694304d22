#include "DoorlockRequests.h"
#include "WineSupport.h"

#include <csignal>
#include <functional>
#include <future>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server with the stand-in DLLs under Wine, the encoder simulator on COM1 through Wine's port map.
class WineEndToEndTest : public ::testing::Test {
protected:
    // before, when given, changes the folder before the server starts.
    void Start(const std::string& extraIni = "[Bridge]\r\nCallTimeoutMs=6000\r\n", bool mapCom1 = true,
               const std::function<void()>& before = {}) {
        if (const std::string why = WineUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        const fs::path path = folder_.Folder().Path();
        MakeBridgedFolder(folder_, std::string("[Ports]\r\n") +
                                       (mapCom1 ? "COM1=" + (path / "ttyRF").string() + "\r\n" : "") +
                                       "[Serial]\r\nTimeoutMs=2000\r\n" + extraIni);
        if (before) {
            before();
        }
        ASSERT_TRUE(folder_.MakeDatabase());
        ASSERT_TRUE(folder_.StartSimulator());
        folder_.StartServer();
        ASSERT_TRUE(folder_.WaitListening(3min)) << "the server never listened";
    }

    // The 60 s wait is far above the 4 s and 6 s call limits set here, so a bridge timeout shows
    // up as the server's own answer.
    std::optional<std::string> Send(const std::string& request) {
        return Exchange(folder_.Port(), request, 60s);
    }

    int BridgeId() const { return RunningBridgeId(folder_); }

    int CountOf(const std::string& prefix) const {
        const auto entries = folder_.LogEntries();
        return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                              [&](const std::string& e) { return e.starts_with(prefix); }));
    }

    bool LogHas(const std::string& prefix) const {
        const auto entries = folder_.LogEntries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); });
    }

    TRuntimeFolder folder_;
};

TEST_F(WineEndToEndTest, CardRequestsThroughTheBridgeWriteExactlyWhatTheDriverSends) {
    Start();
    EXPECT_EQ(Send(ReadRequest), Answer("200", "读卡成功", "31"));
    // A GBK building code reaches the card byte for byte ("东" is B6 AB in GBK).
    ASSERT_EQ(Send(IssueCardRequest({.Building = "东"})), Answer("200", "发卡成功", "31"));
    const std::string card = folder_.Control("show");
    EXPECT_TRUE(card.starts_with("OK card 1F guest 12345678\xB6\xAB"
                                 "0203"))
        << card;
    EXPECT_TRUE(card.ends_with("9912201200A7C3E519\n")) << card;
    ASSERT_EQ(Send(IssueCardRequest({.IsCopy = "1"})), Answer("200", "发卡成功", "31"));
    EXPECT_TRUE(folder_.Control("show").starts_with("OK card 1F guest 12345678010203"))
        << folder_.Control("show");
    EXPECT_EQ(Send(EraseRequest), Answer("200", "注销卡成功 ", "0"));
    EXPECT_EQ(folder_.Control("show"), "OK card 1F blank\n");
}

TEST_F(WineEndToEndTest, AKilledBridgeFailsOneRequestAndTheNextRunsInANewBridge) {
    Start();
    const int first = BridgeId();
    ASSERT_GT(first, 0);
    // Long enough to kill the bridge inside the call, short enough that the simulator, still answering the
    // dead bridge's call, answers the next port opening within the library's own 2 s wait.
    ASSERT_EQ(folder_.Control("delay 1500").rfind("OK", 0), 0u);
    // Send blocks until the answer comes, so it runs on another thread while this one kills the
    // bridge.
    auto answer = std::async(std::launch::async, [&] { return Send(ReadRequest); });
    // This entry shows that the request is under way; killing earlier could hit an idle bridge
    // instead.
    ASSERT_TRUE(folder_.WaitForLogEntry("执行操作->", 30s));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_EQ(answer.get(), Answer("500", "读卡失败", "0"));
    EXPECT_TRUE(LogHas("编码器桥接程序调用ReadCardID失败: 已退出(信号9"))
        << ::testing::PrintToString(folder_.LogEntries());
    ASSERT_EQ(folder_.Control("delay 0").rfind("OK", 0), 0u);
    EXPECT_EQ(Send(ReadRequest), Answer("200", "读卡成功", "31"));
    EXPECT_NE(BridgeId(), first);
}

TEST_F(WineEndToEndTest, AHungBridgeFailsItsRequestAtTheCallLimit) {
    Start("[Bridge]\r\nCallTimeoutMs=4000\r\n");
    const int first = BridgeId();
    ASSERT_GT(first, 0);
    // A stopped process stays alive but silent, so the call limit has to end the wait, not an exit
    // as in the SIGKILL test. The clock starts before the request, which makes 4 s a sound lower
    // bound.
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(ReadRequest), Answer("500", "读卡失败", "0"));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
    EXPECT_TRUE(LogHas("编码器桥接程序调用ReadCardID失败: 超时没有回答(限时4000毫秒)"))
        << ::testing::PrintToString(folder_.LogEntries());
    EXPECT_EQ(Send(ReadRequest), Answer("200", "读卡成功", "31"));
}

// A stop after a failed call finds no bridge running: there is no port open to close, and none is started.
TEST_F(WineEndToEndTest, AStopAfterAFailedCallStartsNoBridgeToCloseThePort) {
    Start("[Bridge]\r\nCallTimeoutMs=4000\r\n");
    const int first = BridgeId();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    EXPECT_EQ(Send(ReadRequest), Answer("500", "读卡失败", "0"));
    EXPECT_EQ(folder_.StopServer(std::chrono::seconds(30)), std::optional<int>(0));
    EXPECT_EQ(CountOf("编码器桥接程序已启动"), 1) << ::testing::PrintToString(folder_.LogEntries());
    EXPECT_FALSE(LogHas("编码器桥接程序调用CLOSE_COM")) << ::testing::PrintToString(folder_.LogEntries());
}

struct TUnloadedRow {
    const char* name;
    // Puts the library that does not load, before the server starts.
    void (*breakIt)(const TRuntimeFolder&);
    // Mends it while the server runs.
    void (*mendIt)(const TRuntimeFolder&);
};

void PrintTo(const TUnloadedRow& row, std::ostream* out) {
    *out << row.name;
}

class WineUnloadedLibraryTest : public WineEndToEndTest,
                                public ::testing::WithParamInterface<TUnloadedRow> {};

// A library that failed to load is read again by the next bridge: the first card operation after the
// library is mended starts one, and the driver's reopening of the port then serves. The failure is said once.
TEST_P(WineUnloadedLibraryTest, ALibraryThatFailedToLoadIsReadAfreshOnceMended) {
    Start("[Bridge]\r\nCallTimeoutMs=6000\r\n", true, [&] { GetParam().breakIt(folder_); });
    if (IsSkipped()) {
        return;
    }
    EXPECT_EQ(Send(ReadRequest), Answer("500", "读卡失败", "0"));
    GetParam().mendIt(folder_);
    std::vector<std::optional<std::string>> answers;
    for (int i = 0; i < 2; ++i) {
        answers.push_back(Send(ReadRequest));
    }
    EXPECT_EQ(answers.back(), Answer("200", "读卡成功", "31")) << ::testing::PrintToString(answers);
    EXPECT_EQ(CountOf("加载动态库scRFwt7.dll失败:"), 1) << ::testing::PrintToString(folder_.LogEntries());
}

const TUnloadedRow unloadedRows[] = {
    {"MissingWriteCardXXThenACompleteDllCopiedOverIt",
     [](const TRuntimeFolder& f) { UseHostileLibraries(f, false); },
     [](const TRuntimeFolder& f) { UseHostileLibraries(f, true); }},
    {"ADllMainThatCrashesOnce",
     [](const TRuntimeFolder& f) {
         UseHostileLibraries(f);
         HostileCue(f, "DllMain crash once\n");
     },
     [](const TRuntimeFolder&) {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, WineUnloadedLibraryTest, ::testing::ValuesIn(unloadedRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WineEndToEndTest, TheEncoderUnpluggedAndPluggedBackIsServedAgain) {
    Start();
    // The server keeps running while the simulator is away, so the second request shows it
    // recovering without a restart.
    folder_.StopSimulator();
    EXPECT_EQ(Send(ReadRequest), Answer("500", "读卡失败", "0"));
    ASSERT_TRUE(folder_.StartSimulator());
    EXPECT_EQ(Send(ReadRequest), Answer("200", "读卡成功", "31"));
}

// Wine opens the device the bridge mapped COM1 to; when it is not there, the log names it and the reason.
TEST_F(WineEndToEndTest, AComPortMappedToAMissingDeviceNamesItAndTheReason) {
    const fs::path folder = folder_.Folder().Path();
    Start("[Ports]\r\nCOM1=" + (folder / "ttyNOPE9").string() + "\r\n", false);
    EXPECT_EQ(Send(ReadRequest), Answer("500", "读卡失败", "0"));
    const std::string device = "串口COM1对应的设备" + (folder / "ttyNOPE9").string() +
                               "无法打开: No such file or directory(按" + (folder / "scRFwt.ini").string() +
                               "的[Ports]中的COM1)";
    const auto entries = folder_.LogEntries();
    const auto failed = std::find(entries.begin(), entries.end(), "串口打开失败:COM1");
    ASSERT_NE(failed, entries.end()) << ::testing::PrintToString(entries);
    ASSERT_NE(failed + 1, entries.end());
    EXPECT_EQ(failed[1], device);
}

TEST_F(WineEndToEndTest, AComPortThatMapsToNothingKeepsTheBridgeFromStartingAndStartUpSaysSo) {
    // Start still waits for the server to listen, so a bridge that cannot start must not stop the
    // server: it logs the reason and answers card requests with 500.
    Start("", false);
    EXPECT_TRUE(LogHas("编码器桥接程序无法启动: COM1没有映射到设备"))
        << ::testing::PrintToString(folder_.LogEntries());
    EXPECT_EQ(Send(ReadRequest), Answer("500", "读卡失败", "0"));
}

} // namespace
