#include "ChildProcess.h"
#include "DoorlockFakes.h"
#include "LogReader.h"
#include "SocketClient.h"
#include "TempFolder.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string ReadRequest = std::string("<Request type=\"ReadCard\"/>") + '\0';
const std::string EraseRequest = std::string("<Request type=\"EraseCard\"/>") + '\0';

// A complete installation in a temporary folder: the program, the vendor libraries, its own Option.ini on a
// free port, and the encoder simulator on COM1 with a card on it.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path bin = DOORLOCK_BIN_DIR;
        for (const char* file : {"ostrel-doorlock", "libscRFwt7.so", "libscRFwt8.so"}) {
            fs::copy_file(bin / file, folder_.Path() / file);
        }
        port_ = FreeTcpPort();
        WriteFileBytes(folder_.Path() / "Option.ini",
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) +
                           "\r\n[DoorlockOption]\r\nPortName=COM1\r\n"
                           "HotelId=12345678\r\n");
        device_ = (folder_.Path() / "ttyRF").string();
        control_ = (folder_.Path() / "sim.sock").string();
        WriteFileBytes(folder_.Path() / "scRFwt.ini",
                       "[Ports]\r\nCOM1=" + device_ + "\r\n[Serial]\r\nTimeoutMs=2000\r\n");

        simulator_ = std::make_unique<TChildProcess>(
            (bin / "rf-encoder-sim").string(),
            std::vector<std::string>{"--port", device_, "--control", control_, "--card", "1F"});
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(device_) && fs::exists(control_); }, 10s));

        server_ = std::make_unique<TChildProcess>((folder_.Path() / "ostrel-doorlock").string(),
                                                  std::vector<std::string>{},
                                                  std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"});
        ASSERT_TRUE(WaitUntil(
            [&] {
                TSocketClient probe;
                return probe.ConnectTcp(port_);
            },
            20s))
            << "the server never listened";
    }

    void TearDown() override {
        if (server_ && server_->Running()) {
            server_->Signal(SIGTERM);
            server_->WaitForExit(15s);
        }
        if (simulator_) {
            simulator_->Signal(SIGTERM);
            simulator_->WaitForExit(5s);
        }
    }

    std::string Control(const std::string& command) {
        TSocketClient client;
        if (!client.ConnectUnix(control_) || !client.Send(command + "\n")) {
            return "no simulator";
        }
        return client.ReceiveUntil('\n', 5s).value_or("no answer");
    }

    fs::path LogPath() const {
        for (const auto& entry : fs::directory_iterator(folder_.Path())) {
            if (entry.path().extension() == ".LOG") {
                return entry.path();
            }
        }
        return {};
    }

    TTempFolder folder_;
    uint16_t port_ = 0;
    std::string device_;
    std::string control_;
    std::unique_ptr<TChildProcess> simulator_;
    std::unique_ptr<TChildProcess> server_;
};

TEST_F(EndToEndTest, ReadsAndErasesTheCardOnTheEncoder) {
    EXPECT_EQ(Exchange(port_, ReadRequest), Answer("200", "读卡成功", "31"));
    EXPECT_EQ(Exchange(port_, EraseRequest), Answer("200", "注销卡成功 ", "0"));
    ASSERT_EQ(Control("remove").rfind("OK", 0), 0u);
    EXPECT_EQ(Exchange(port_, ReadRequest), Answer("500", "读卡失败", "0"));
    EXPECT_EQ(Exchange(port_, EraseRequest), Answer("500", "注销卡失败 ", "0"));
}

TEST_F(EndToEndTest, ServesUpTo16384BytesBeforeTheZeroByteAndIgnoresWhatFollows) {
    const std::string head = "<Request type=\"ReadCard\">";
    const std::string tail = "</Request>";
    const std::string exact = head + std::string(16384 - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(exact.size(), 16384u);
    EXPECT_EQ(Exchange(port_, exact + '\0'), Answer("200", "读卡成功", "31"));

    TSocketClient tooLong;
    ASSERT_TRUE(tooLong.ConnectTcp(port_));
    ASSERT_TRUE(tooLong.Send(exact + ' '));
    EXPECT_TRUE(tooLong.ClosedByPeer(10s));

    EXPECT_EQ(Exchange(port_, ReadRequest + "<Request type=\"EraseCard\"/>" + '\0' + "garbage"),
              Answer("200", "读卡成功", "31"));
    EXPECT_EQ(Control("show"), "OK card 1F blank\n"); // the second request was never read
}

TEST_F(EndToEndTest, AnIdleClientKeepsNoOtherWaitingAndTwoClientsAreBothServed) {
    TSocketClient idle;
    ASSERT_TRUE(idle.ConnectTcp(port_));
    ASSERT_TRUE(idle.Send("<Request type="));

    ASSERT_TRUE(Control("delay 300").rfind("OK", 0) == 0);
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::thread a([&] { first = Exchange(port_, ReadRequest); });
    std::thread b([&] { second = Exchange(port_, ReadRequest); });
    a.join();
    b.join();
    EXPECT_EQ(first, Answer("200", "读卡成功", "31"));
    EXPECT_EQ(second, Answer("200", "读卡成功", "31"));
}

TEST_F(EndToEndTest, TheLogHoldsStartUpAndEachRequestInOrderAndSigtermEndsWithZero) {
    // The last entry of a request follows its answer, so the next request waits for it to stay apart.
    const auto finished = [&](size_t count) {
        return WaitUntil(
            [&] {
                const auto entries = ReadLogEntries(LogPath());
                return std::count(entries.begin(), entries.end(), "完成一次操作") == static_cast<long>(count);
            },
            10s);
    };
    ASSERT_EQ(Exchange(port_, ReadRequest), Answer("200", "读卡成功", "31"));
    ASSERT_TRUE(finished(1));
    ASSERT_EQ(Exchange(port_, std::string("<Request type=\"Unknown\"/>") + '\0'), "");
    ASSERT_TRUE(finished(2));
    ASSERT_EQ(Exchange(port_, EraseRequest), Answer("200", "注销卡成功 ", "0"));

    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(15s), std::optional<int>(0));

    const std::vector<std::string> expected = {
        "串口打开成功:COM1",
        "收到消息: \r\n<Request type=\"ReadCard\"/>",
        "执行操作->",
        "读卡成功,卡号为:31",
        "读卡成功，卡号为：31",
        "完成一次操作",
        "收到消息: \r\n<Request type=\"Unknown\"/>",
        "执行操作->",
        "完成一次操作",
        "收到消息: \r\n<Request type=\"EraseCard\"/>",
        "执行操作->",
        "销卡成功",
        "注销卡成功",
        "完成一次操作",
    };
    EXPECT_EQ(ReadLogEntries(LogPath()), expected);
}

} // namespace
