// The server with no window, in a program that links no Qt: what the headless run and the service use.

#include "common/DateTimeUnit.h"
#include "DoorlockContextTest.h"
#include "host/DoorlockServerUnit.h"
#include "ListenerTestSupport.h"
#include "LogReader.h"

#include <asio.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string ReadRequest = std::string("<DoorRequest type=\"ReadCard\"/>") + '\0';

// What the server tells whoever shows it, in order.
class TRecordingObserver : public TDoorlockServerObserver {
public:
    void ServerSaid(const std::string& Line) override { Heard.push_back(Line); }
    void ListenerFailed(const std::string& Error) override { Heard.push_back("failed: " + Error); }

    std::vector<std::string> Heard;
};

bool ProcessMapsQt() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libQt6") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class DoorlockServerTest : public TDoorlockContextTest {
protected:
    DoorlockServerTest() : formats_(GetFormatSettings()) {}
    ~DoorlockServerTest() override { SetFormatSettings(formats_); }

    std::vector<std::string> LogEntries() const { return ReadLogEntries(log_->FileName); }

    TFormatSettings formats_;
};

TEST_F(DoorlockServerTest, ServesARequestWithoutAnyWindowOrQt) {
    // The system's formats, as start-up leaves them before the server starts.
    SetFormatSettings({"dd/MM/yyyy", "dd/MM/yyyy", '/', "h:mm", "h:mm", '.', true});
    TDoorlockServer server({0, "", false, false}, Context());
    const TOutcome listening = server.StartListener();
    EXPECT_TRUE(listening) << listening.Why();
    ASSERT_TRUE(server.Listening());

    // The request's times are read by the server's formats from its first request on.
    const TFormatSettings formats = GetFormatSettings();
    EXPECT_EQ(formats.ShortDateFormat, "yyyy-MM-dd");
    EXPECT_EQ(formats.LongDateFormat, "yyyy-MM-dd");
    EXPECT_EQ(formats.DateSeparator, '-');
    EXPECT_EQ(formats.ShortTimeFormat, "hh:mm:ss");
    EXPECT_EQ(formats.LongTimeFormat, "hh:mm:ss");
    EXPECT_EQ(formats.TimeSeparator, ':');
    EXPECT_FALSE(formats.UpdateFormatSettings);

    TTestClient client(server.BoundPort());
    client.Send(ReadRequest);
    EXPECT_EQ(client.ReceiveUntilClosed().Bytes, Answer("200", "读卡成功", "305419896"));
    EXPECT_EQ(doorlock_.Calls.load(), 1);
    EXPECT_FALSE(ProcessMapsQt()) << "a Qt library is loaded in a program of the core alone";

    const int port = server.BoundPort();
    server.StopListener();
    EXPECT_FALSE(server.Listening());
    EXPECT_THROW(TTestClient{port}, std::runtime_error);
}

struct TRunningTextRow {
    const char* name;
    bool portTaken;
    bool observeBeforeStart;
    std::vector<std::string> heard; // the stop's line last
};

// An observer hears every line and the listener's failure, also those said before it began to observe (a
// window made after the server started, a console attached later).
TEST_F(DoorlockServerTest, TellsItsObserversTheRunningTextAndTheListenersFailure) {
    const std::string started = "门锁接口监听服务器已经启动...";
    const std::string stopped = "接口监听服务器已经停止。";
    const std::string taken = "failed: Could not bind socket. Address and port are already in use.";
    const std::vector<TRunningTextRow> rows = {
        {"observing from before the start", false, true, {started, stopped}},
        {"observing once it listens", false, false, {started, stopped}},
        // As the window always has, the stop is said also of a listener that never started.
        {"port taken, observing from before the start", true, true, {taken, stopped}},
        {"port taken, observing after the failure", true, false, {taken, stopped}},
    };
    asio::io_context io;
    asio::ip::tcp::acceptor otherProgram(io, {asio::ip::address_v4::any(), 0});
    const int takenPort = otherProgram.local_endpoint().port();
    for (const TRunningTextRow& row : rows) {
        SCOPED_TRACE(row.name);
        TRecordingObserver observer;
        // One that stops observing before the stop, as a window freed before the server.
        TRecordingObserver leaving;
        TDoorlockServer server({row.portTaken ? takenPort : 0, "", false, false}, Context());
        if (row.observeBeforeStart) {
            server.AddObserver(observer);
            server.AddObserver(leaving);
        }
        const TOutcome listening = server.StartListener();
        const std::string error = listening ? std::string() : listening.Why();
        EXPECT_EQ(listening.Ok(), !row.portTaken);
        EXPECT_EQ(error.empty(), !row.portTaken);
        EXPECT_EQ(server.ListenerError(), error);
        EXPECT_EQ(server.Listening(), !row.portTaken);
        if (!row.observeBeforeStart) {
            server.AddObserver(observer);
            server.AddObserver(leaving);
        }
        // A second start neither starts again nor says anything again.
        const TOutcome again = server.StartListener();
        EXPECT_EQ(again.Ok(), listening.Ok());
        EXPECT_EQ(again ? std::string() : again.Why(), error);
        server.RemoveObserver(leaving);
        server.StopListener();
        server.StopListener();
        EXPECT_EQ(observer.Heard, row.heard);
        EXPECT_EQ(leaving.Heard, std::vector<std::string>(row.heard.begin(), row.heard.end() - 1));
    }
    // The listener's failure is in the log, which the headless run has in place of the error box.
    const std::vector<std::string> entries = LogEntries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), taken.substr(std::string("failed: ").size())), 2)
        << ::testing::PrintToString(entries);
}

struct TAdmissionRow {
    const char* name;
    TDoorlockServerSettings settings;
    bool served;
    std::optional<std::string> logged;
};

// Who may connect comes from the settings the server is made with.
TEST_F(DoorlockServerTest, AdmitsOnlyTheClientsItsSettingsAllow) {
    const std::vector<TAdmissionRow> rows = {
        {"no AllowedClients", {0, "", false, false}, true, std::nullopt},
        {"loopback listed", {0, "10.0.0.0/8, 127.0.0.1", true, false}, true, std::nullopt},
        {"loopback not listed",
         {0, "10.0.0.0/8", true, false},
         false,
         "拒绝来自127.0.0.1的连接: 不在 AllowedClients 之内"},
        {"settings unreadable",
         {0, "", false, true},
         false,
         "拒绝来自127.0.0.1的连接: Option.ini 无法读取，不知 AllowedClients 允许谁"},
    };
    for (const TAdmissionRow& row : rows) {
        SCOPED_TRACE(row.name);
        TDoorlockServer server(row.settings, Context());
        const TOutcome listening = server.StartListener();
        ASSERT_TRUE(listening) << listening.Why();
        TTestClient client(server.BoundPort());
        client.Send(ReadRequest);
        const TReply reply = client.ReceiveUntilClosed();
        EXPECT_EQ(reply.Bytes, row.served ? Answer("200", "读卡成功", "305419896") : "");
        if (row.logged) {
            const std::vector<std::string> entries = LogEntries();
            EXPECT_NE(std::find(entries.begin(), entries.end(), *row.logged), entries.end())
                << ::testing::PrintToString(entries);
        }
    }
}

} // namespace
