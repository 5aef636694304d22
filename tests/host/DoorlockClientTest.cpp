#include "common/DateTimeUnit.h"
#include "DoorlockContextTest.h"
#include "host/DoorlockConnectionUnit.h"
#include "host/TcpServerUnit.h"
#include "ListenerTestSupport.h"
#include "ProgramRun.h"
#include "records/LogFileUnit.h"
#include "TempFolder.h"
#include "TestPorts.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <pugixml.hpp>

namespace {

using TRun = TProgramRun;

TRun RunClient(const std::vector<std::string>& arguments) {
    return RunProgram(std::string(DOORLOCK_BIN_DIR) + "/doorlock-client", arguments);
}

// Inserts the options at the front, so the command and its own options stay together behind them.
// The ten seconds keep a server that fails to answer from holding up the test for long.
std::vector<std::string> Against(int port, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--port", std::to_string(port), "--timeout", "10"});
    return arguments;
}

// Removes the zero byte and adds the line break the client prints after an answer.
std::string Printed(const std::string& answer) {
    // Relies on the answer ending in its zero byte, because the last byte is cut off without a
    // look at it.
    return answer.substr(0, answer.size() - 1) + "\n";
}

class DoorlockClientTest : public TDoorlockContextTest {
protected:
    // The port is asked for only after activation, when the server is listening. A second call in
    // the same test replaces the earlier server.
    int Start(TTcpServer::TExecute execute) {
        server_ = std::make_unique<TTcpServer>(std::move(execute));
        server_->Activate();
        return server_->BoundPort();
    }

    // A server that keeps each request's text and answers with a success.
    int StartRecorder() {
        return Start([this](TTcpConnection& connection) {
            const std::string request = connection.ReadRequest();
            {
                // The request is stored before the answer goes out, so a client that has its
                // answer has surely been recorded. The lock ends before the write, so a slow
                // client does not hold it.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            connection.WriteBytes(Answer("200", "ok", "1"));
        });
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The empty
    // check keeps front() off an empty vector; the callers then fail when they parse the empty
    // text.
    std::string OnlyRequest() {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(requests_.size(), 1u);
        return requests_.empty() ? "" : requests_.front();
    }

    std::unique_ptr<TTcpServer> server_;
    // Guards requests_, which the recorder's handler fills and the test body reads.
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

TEST_F(DoorlockClientTest, ExitCodeFollowsTheResultCode) {
    struct TRow {
        const char* name;
        std::vector<std::string> arguments;
        bool driverSucceeds;
        int exitCode;
        std::string answer;
    };
    const std::vector<TRow> rows = {
        {"read", {"read"}, true, 0, Answer("200", "读卡成功", "305419896")},
        {"read fails", {"read"}, false, 1, Answer("500", "读卡失败", "0")},
        {"erase", {"erase"}, true, 0, Answer("200", "注销卡成功 ", "0")},
        {"erase fails", {"erase"}, false, 1, Answer("500", "注销卡失败 ", "0")},
        {"host by name", {"--host", "localhost", "read"}, true, 0, Answer("200", "读卡成功", "305419896")},
        {"raw request", {"--raw", "<R type=' ReadCard '/>"}, true, 0, Answer("200", "读卡成功", "305419896")},
    };
    const int port = Start(ServeRequests());
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        doorlock_.ReadResult = row.driverSucceeds;
        doorlock_.EraseResult = row.driverSucceeds;
        const TRun run = RunClient(Against(port, row.arguments));
        EXPECT_EQ(run.ExitCode, row.exitCode) << run.Err;
        EXPECT_EQ(run.Out, Printed(row.answer));
    }
}

TEST_F(DoorlockClientTest, NoAnswerExitsWithTwo) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    const int silentPort = Start([&](TTcpConnection& connection) {
        connection.ReadRequest();
        std::unique_lock lock(mutex);
        released.wait_for(lock, SafetyLimit, [&] { return release; });
    });
    TTcpServer closing(ServeRequests());
    closing.Activate();
    // A port of this test's own that nobody listens on; a released one of the kernel's could be any
    // client's by now.
    const int stoppedPort = FreeTcpPort();

    struct TRow {
        const char* name;
        std::vector<std::string> arguments;
    };
    const std::vector<TRow> rows = {
        {"connection refused", {"--port", std::to_string(stoppedPort), "read"}},
        {"closed without an answer", Against(closing.BoundPort(), {"--raw", "<R type=\"Other\"/>"})},
        {"closed on a request without a root", Against(closing.BoundPort(), {"--raw", ""})},
        {"no answer in time", {"--port", std::to_string(silentPort), "--timeout", "0.3", "read"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const TRun run = RunClient(row.arguments);
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err, "");
    }
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    server_.reset(); // the released handler still takes the mutex on its way out
}

// A code other than 200 and 500 is still a complete answer: it is printed like the others, and
// only the exit code sets it apart.
TEST_F(DoorlockClientTest, AnAnswerWithAnotherCodeIsNeitherSuccessNorFailure) {
    const int port = Start([](TTcpConnection& connection) {
        connection.ReadRequest();
        connection.WriteBytes(Answer("404", "?", "0"));
    });
    const TRun run = RunClient(Against(port, {"read"}));
    EXPECT_EQ(run.ExitCode, 3);
    EXPECT_EQ(run.Out, Printed(Answer("404", "?", "0")));
}

// The server reads children 1 to 10 by position, so order and text are what matter.
TEST_F(DoorlockClientTest, IssueSendsTheTenValuesInOrderEscaped) {
    const int port = StartRecorder();
    // Holds all five characters that XML escapes, along with blanks and Chinese characters.
    const std::string guest = "A&B <\"x\"> 'y' 张三";
    const TRun run =
        RunClient(Against(port, {"issue", "--register-id", "R-7", "--building", "02", "--floor", "03",
                                 "--room", "04", "--guest", guest, "--check-in", "2024-03-05 13:07:59",
                                 "--check-out", "2024-03-07 14:07:59", "--copy"}));
    EXPECT_EQ(run.ExitCode, 0) << run.Err;

    const std::string request = OnlyRequest();
    // Looks at the raw text because a parser would also accept bare quotes and a bare > here, so
    // the parsed value alone could not show that they were escaped.
    EXPECT_NE(request.find("A&amp;B &lt;&quot;x&quot;&gt; &apos;y&apos; 张三"), std::string::npos) << request;
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(request.c_str())) << request;
    const pugi::xml_node root = document.document_element();
    EXPECT_STREQ(root.attribute("type").value(), "IssueCard");
    std::vector<std::pair<std::string, std::string>> children;
    for (const pugi::xml_node& child : root.children()) {
        children.emplace_back(child.name(), child.text().get());
    }
    // RequestID sits at position 0 and stays empty, which puts the ten values at 1 to 10. Each
    // time option is split at its blank into a date and a time child, and --copy becomes 1.
    const std::vector<std::pair<std::string, std::string>> expected = {{"RequestID", ""},
                                                                       {"RegisterId", "R-7"},
                                                                       {"BuildingCode", "02"},
                                                                       {"FloorCode", "03"},
                                                                       {"RoomCode", "04"},
                                                                       {"GuestName", guest},
                                                                       {"CheckInDate", "2024-03-05"},
                                                                       {"CheckInTime", "13:07:59"},
                                                                       {"CheckOutDate", "2024-03-07"},
                                                                       {"CheckOutTime", "14:07:59"},
                                                                       {"IsCopy", "1"}};
    EXPECT_EQ(children, expected);
}

TEST_F(DoorlockClientTest, IssueDefaultsToTheTestDialogsRoomAndTimes) {
    const int port = StartRecorder();
    const TDateTime before = Now();
    const TRun run = RunClient(Against(port, {"issue"}));
    const TDateTime after = Now();
    EXPECT_EQ(run.ExitCode, 0) << run.Err;

    pugi::xml_document document;
    const std::string request = OnlyRequest();
    ASSERT_TRUE(document.load_string(request.c_str())) << request;
    std::vector<std::string> values;
    for (const pugi::xml_node& child : document.document_element().children()) {
        values.push_back(child.text().get());
    }
    ASSERT_EQ(values.size(), 11u) << request;
    EXPECT_EQ(values[1], "");
    EXPECT_EQ(values[2], "00");
    EXPECT_EQ(values[3], "01");
    EXPECT_EQ(values[4], "01");
    EXPECT_EQ(values[5], "Test");
    EXPECT_EQ(values[10], "0");

    // Whole seconds, so each time lies within a second of the run's window moved by its offset; the
    // millisecond more is the rounding of a time held in days.
    const auto read = [](const std::string& date, const std::string& time) {
        TDateTimeFields fields;
        const int count =
            std::sscanf((date + " " + time).c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &fields.Year, &fields.Month,
                        &fields.Day, &fields.Hour, &fields.Minute, &fields.Second);
        EXPECT_EQ(count, 6) << date << " " << time;
        return EncodeDateTime(fields);
    };
    const TDateTime second = 1.001 / 86400;
    const TDateTime checkIn = read(values[6], values[7]);
    const TDateTime checkOut = read(values[8], values[9]);
    EXPECT_GE(checkIn, before - 1.0 / 24 - second);
    EXPECT_LE(checkIn, after - 1.0 / 24);
    EXPECT_GE(checkOut, before + 2 - second);
    EXPECT_LE(checkOut, after + 2);
}

// No server is started, since each of these must be refused from the arguments alone. A client
// that went on to connect and found nobody would end with 2 instead of 64.
TEST_F(DoorlockClientTest, WrongCommandLinesAreRefusedInOneLineWithAHint) {
    struct TRow {
        std::vector<std::string> arguments;
        std::string says;
    };
    const std::vector<TRow> rows = {
        {{}, "no command given"},
        {{"fly"}, "unknown command 'fly'"},
        {{"read", "erase"}, "unexpected argument 'erase'"},
        {{"read", "--guest", "x"}, "the card values belong to the issue command"},
        {{"--raw", "<R/>", "read"}, "--raw takes the place of a command"},
        {{"--port", "0", "read"}, "--port takes a number from 1 to 65535, not \"0\""},
        {{"--port", "8886x", "read"}, "--port takes a number from 1 to 65535, not \"8886x\""},
        {{"--timeout", "-1", "read"}, "--timeout takes a number of seconds above 0, not \"-1\""},
        {{"--bogus", "read"}, "unknown option '--bogus'"},
        {{"issue", "--room"}, "option '--room' needs a value"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.arguments));
        const TRun run = RunClient(row.arguments);
        EXPECT_EQ(run.ExitCode, 64);
        // Compares the whole error text, so a second complaint or a full usage text would fail the
        // row.
        EXPECT_EQ(run.Err,
                  "doorlock-client: " + row.says + "\nTry 'doorlock-client --help' for more information.\n");
        EXPECT_EQ(run.Out, "");
    }
    // Asking for help is no error: it exits with 0 and writes to standard output.
    const TRun help = RunClient({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Out.find("Usage: doorlock-client"), std::string::npos);
}

// The server ends a request whose times it cannot read without an answer, so the client refuses them first.
TEST_F(DoorlockClientTest, IssueTimesMustReadAsDateAndTimeBeforeAnythingIsSent) {
    const int port = StartRecorder();
    // Each value breaks one demand: both parts present, the exact separators, two-digit fields, no
    // extra blanks, numbers in range, a day that exists in that month, or plain ASCII digits. The
    // last one, with +3 as the hour, has the right length and would pass a lenient number reader.
    const std::vector<std::string> wrong = {
        "",
        "2024-03-05",
        "2024-03-05 13:07",
        "2024-03-05T13:07:59",
        "2024/03/05 13:07:59",
        "2024-3-5 13:07:59",
        " 2024-03-05 13:07:59",
        "2024-03-05 13:07:59 ",
        "2024-03-05  13:07:59",
        "2024-13-05 13:07:59",
        "2024-00-05 13:07:59",
        "2024-03-00 13:07:59",
        "2023-02-29 13:07:59",
        "2024-04-31 13:07:59",
        "2024-03-05 24:00:00",
        "2024-03-05 13:60:00",
        "2024-03-05 13:07:60",
        "0000-03-05 13:07:59",
        "２０２４-03-05 13:07:59",
        "2024-03-05 +3:07:59",
    };
    // Both options go through the full list, and the message must name the option that was wrong
    // and quote the value unchanged, blanks included.
    for (const char* option : {"--check-in", "--check-out"}) {
        for (const std::string& value : wrong) {
            SCOPED_TRACE(std::string(option) + " \"" + value + "\"");
            const TRun run = RunClient(Against(port, {"issue", option, value}));
            EXPECT_EQ(run.ExitCode, 64);
            EXPECT_EQ(run.Err, "doorlock-client: " + std::string(option) +
                                   " takes a time as \"yyyy-MM-dd hh:mm:ss\", not \"" + value +
                                   "\"\nTry 'doorlock-client --help' for more information.\n");
        }
    }
    {
        // The block releases the mutex before the next runs. Holding it on would block the
        // recorder's handler, and the client would time out without an answer.
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(requests_.empty());
    }

    // Leap days and the day's last second are times; --raw still sends whatever it is given.
    EXPECT_EQ(RunClient(Against(port, {"issue", "--check-in", "2024-02-29 00:00:00", "--check-out",
                                       "2000-02-29 23:59:59"}))
                  .ExitCode,
              0);
    // Month 13 and day 45 would be refused as an option value, but raw text passes through
    // unchecked.
    const std::string raw =
        "<DoorRequest type=\"IssueCard\"><CheckInDate>2024-13-45</CheckInDate></DoorRequest>";
    EXPECT_EQ(RunClient(Against(port, {"--raw", raw})).ExitCode, 0);
    std::lock_guard lock(mutex_);
    // Exactly the two valid runs were recorded, and they are in order because each client ended
    // before the next began. Stopping here on a wrong count protects the two index accesses below.
    ASSERT_EQ(requests_.size(), 2u);
    // The year 2000 is a leap year because it divides by 400. The check-out lies long before the
    // check-in and is sent all the same: the client checks each time by itself, not their order.
    EXPECT_NE(
        requests_[0].find("<CheckInDate>2024-02-29</CheckInDate><CheckInTime>00:00:00</CheckInTime>"
                          "<CheckOutDate>2000-02-29</CheckOutDate><CheckOutTime>23:59:59</CheckOutTime>"),
        std::string::npos)
        << requests_[0];
    EXPECT_EQ(requests_[1], raw);
}

} // namespace
