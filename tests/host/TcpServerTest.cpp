#include "DoorlockContextTest.h"
#include "host/DoorlockConnectionUnit.h"
#include "host/TcpServerUnit.h"
#include "ListenerTestSupport.h"
#include "LogReader.h"
#include "OpenSockets.h"
#include "records/LogFileUnit.h"
#include "TempFolder.h"

#include <algorithm>
#include <asio.hpp>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

const std::string ReadRequest = "<Request type=\"ReadCard\"/>";

// A ReadCard request padded with a comment after the root to exactly the given number of bytes.
std::string PaddedReadRequest(size_t length) {
    const std::string open = "<!--";
    const std::string close = "-->";
    return ReadRequest + open + std::string(length - ReadRequest.size() - open.size() - close.size(), 'x') +
           close;
}

class ListenerTest : public TDoorlockContextTest {
protected:
    // The door-lock request path unless execute is given.
    TTcpServer& Start(TTcpServer::TExecute execute = {}, TTcpServer::TStopTimings timings = {}) {
        server_ = std::make_unique<TTcpServer>(execute ? std::move(execute) : ServeRequests(), timings);
        server_->DefaultPort = 0;
        server_->Log = TLog(log_.get());
        server_->Activate();
        return *server_;
    }

    std::vector<std::string> LogEntries() const { return ReadLogEntries(log_->FileName); }

    std::unique_ptr<TTcpServer> server_;
};

struct TFramingRow {
    const char* name;
    std::string sent;
    bool halfClose;          // the client shuts its sending side once everything is sent
    bool readAfterServerEnd; // the client reads only once the server has finished the connection
    std::string reply;       // the bytes the client receives before the server closes
    bool handlerRuns;        // the request reached the handler (it logs what it gets)
};

TEST_F(ListenerTest, ReadsOneRequestUpToTheZeroByteWithinTheLimit) {
    const std::string answer = Answer("200", "读卡成功", "305419896");
    const std::string zero(1, '\0');
    const std::string afterZero = zero + std::string(20000, 'j') + zero + ReadRequest + zero;
    const std::vector<TFramingRow> rows = {
        {"read card", ReadRequest + zero, false, false, answer, true},
        {"exactly 16384 bytes before the zero byte", PaddedReadRequest(16384) + zero, false, false, answer,
         true},
        {"16385 bytes before the zero byte", PaddedReadRequest(16385) + zero, false, false, "", false},
        {"16385 bytes and no zero byte, the client waits", PaddedReadRequest(16385), false, false, "", false},
        {"bytes after the zero byte", ReadRequest + afterZero, false, false, answer, true},
        // The answer waits in the client's buffer while the server finishes the connection. The client keeps
        // its sending side open: one that shuts it down is taken for gone and gets no answer.
        {"bytes after the zero byte, read after the close", ReadRequest + afterZero, false, true, answer,
         true},
        {"the client closes before the zero byte", ReadRequest, true, false, "", false},
        {"the client closes without a byte", "", true, false, "", false},
        {"only the zero byte", zero, false, false, "", true},
        {"malformed UTF-8", "<Request type=\"Read\xC3\x28\"/>" + zero, false, false, "", true},
    };
    TTcpServer& server = Start();
    for (const TFramingRow& row : rows) {
        SCOPED_TRACE(row.name);
        const int callsBefore = doorlock_.Calls;
        const size_t entriesBefore = LogEntries().size();

        auto client = std::make_unique<TTestClient>(server.BoundPort());
        client->Send(row.sent);
        if (row.halfClose) {
            client->ShutdownSend();
        }
        if (row.readAfterServerEnd) {
            ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
        }
        const TReply reply = client->ReceiveUntilClosed();
        client.reset(); // lets the server finish its close at once

        EXPECT_EQ(reply.Bytes, row.reply);
        EXPECT_STREQ(EndName(reply.End), EndName(TEnd::Closed));
        EXPECT_EQ(doorlock_.Calls - callsBefore, row.reply.empty() ? 0 : 1);
        ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
        EXPECT_EQ(LogEntries().size() > entriesBefore, row.handlerRuns);
    }
    EXPECT_TRUE(server.Active());
}

// Closing with unread input resets the connection and drops what still waits in the send buffer; an answer
// larger than the buffers shows it on any system.
TEST_F(ListenerTest, AnAnswerArrivesWholeThoughTheClientSentMoreAfterTheZeroByte) {
    const std::string bigAnswer = std::string(4 * 1024 * 1024, 'a') + std::string(1, '\0');
    TTcpServer& server = Start([&](TTcpConnection& connection) {
        connection.ReadRequest();
        connection.WriteBytes(bigAnswer);
    });
    TTestClient client(server.BoundPort());
    client.Send("request" + std::string(1, '\0') + std::string(20000, 'x'));

    const TReply reply = client.ReceiveUntilClosed();

    EXPECT_EQ(reply.Bytes.size(), bigAnswer.size());
    EXPECT_TRUE(reply.Bytes == bigAnswer);
    EXPECT_STREQ(EndName(reply.End), EndName(TEnd::Closed));
    server_.reset(); // before the handler's captures go out of scope
}

TEST_F(ListenerTest, LogsTheDecodedRequestAndTheOutcome) {
    TTcpServer& server = Start();
    {
        TTestClient client(server.BoundPort());
        client.Send("<Request type=\"ReadCard\" note=\"\xE4\xB8\xAD\"/>" + std::string(1, '\0'));
        EXPECT_EQ(client.ReceiveUntilClosed().Bytes, Answer("200", "读卡成功", "305419896"));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));

    const std::vector<std::string> expected = {"收到消息: \r\n<Request type=\"ReadCard\" note=\"中\"/>",
                                               "执行操作->", "读卡成功，卡号为：305419896", "完成一次操作"};
    EXPECT_EQ(LogEntries(), expected);
}

TEST_F(ListenerTest, ARequestThatCannotBeServedLogsWhy) {
    struct TRow {
        const char* name;
        std::string sent;
        std::string reason;
    };
    const std::vector<TRow> rows = {
        {"empty", "", "请求处理失败: 请求为空"},
        {"not XML", "<Request", "请求处理失败: 请求不是可读的XML(第8字节处): 开始标记有误"},
        {"elements that do not match", "<Request type=\"ReadCard\"></Reply>",
         "请求处理失败: 请求不是可读的XML(第28字节处): 结束标记与开始标记不符"},
        {"an issue card without its room", "<Request type=\"IssueCard\"><a/></Request>",
         "请求处理失败: 请求中没有位置4的元素"},
        {"an issue card of five elements", "<Request type=\"IssueCard\"><a/><b/><c/><d/><e/></Request>",
         "请求处理失败: 请求中只有5个元素，需要11个"},
        {"an issue card whose check-in is no date",
         "<Request type=\"IssueCard\"><a/><b>R</b><c>01</c><d>02</d><e>03</e><f>G</f><g>x</g><h>14:00:00</h>"
         "<i>2008-05-22</i><j>12:00:00</j><k>0</k></Request>",
         "请求处理失败: 'x 14:00:00'不是有效的日期时间"},
    };
    TTcpServer& server = Start();
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        {
            TTestClient client(server.BoundPort());
            client.Send(row.sent + std::string(1, '\0'));
            EXPECT_EQ(client.ReceiveUntilClosed().Bytes, "");
        }
        ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
        EXPECT_EQ(LogEntries().back(), row.reason);
    }
}

// Two handlers that each wait for the other prove that the connections run side by side.
TEST_F(ListenerTest, ServesTwoClientsAtOnceOnThreadsOfTheirOwn) {
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    TTcpServer& server = Start([&](TTcpConnection& connection) {
        const std::string request = connection.ReadRequest();
        bool metTheOther = false;
        {
            std::unique_lock lock(mutex);
            ++waiting;
            arrived.notify_all();
            metTheOther = arrived.wait_for(lock, SafetyLimit, [&] { return waiting >= 2; });
        }
        connection.WriteBytes((metTheOther ? "together:" : "alone:") + request + std::string(1, '\0'));
    });

    TTestClient first(server.BoundPort());
    TTestClient second(server.BoundPort());
    first.Send("one" + std::string(1, '\0'));
    second.Send("two" + std::string(1, '\0'));

    EXPECT_EQ(first.ReceiveUntilClosed().Bytes, "together:one" + std::string(1, '\0'));
    EXPECT_EQ(second.ReceiveUntilClosed().Bytes, "together:two" + std::string(1, '\0'));
    server_.reset(); // before the handler's captures go out of scope
}

// One client after another is served by the threads already there (the one that took the first client and
// the one it started to wait for the next), never a thread per client; a thread left without a connection
// ends after its keep, and the listener still serves the next client; a stop does not wait for a keep.
TEST_F(ListenerTest, AFinishedThreadServesTheNextClientAndEndsWhenNoneComes) {
    std::mutex mutex;
    std::vector<std::thread::id> servedBy;
    const auto execute = [&](TTcpConnection& connection) {
        connection.ReadRequest();
        {
            std::lock_guard lock(mutex);
            servedBy.push_back(std::this_thread::get_id());
        }
        connection.WriteBytes(std::string("ok") + '\0');
    };
    const auto exchange = [](int port) {
        TTestClient client(port);
        client.Send(std::string("hi") + '\0');
        return client.ReceiveUntilClosed().Bytes;
    };
    const auto served = [&] {
        std::lock_guard lock(mutex);
        return servedBy;
    };

    // A keep no slow machine outlasts between two clients: the same thread serves them all.
    TTcpServer server(execute);
    server.IdleThreadKeep = std::chrono::minutes(10);
    server.Activate();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(exchange(server.BoundPort()), std::string("ok") + '\0');
        ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
    }
    std::vector<std::thread::id> first = served();
    std::sort(first.begin(), first.end());
    EXPECT_LE(std::unique(first.begin(), first.end()) - first.begin(), 2);
    EXPECT_EQ(server.ThreadCount(), 1u);
    const auto started = std::chrono::steady_clock::now();
    server.Deactivate();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(server.ThreadCount(), 0u);

    TTcpServer brief(execute);
    brief.IdleThreadKeep = std::chrono::milliseconds(300);
    brief.Activate();
    ASSERT_EQ(exchange(brief.BoundPort()), std::string("ok") + '\0');
    ASSERT_TRUE(WaitUntil([&] { return brief.ThreadCount() == 0; }));
    EXPECT_EQ(exchange(brief.BoundPort()), std::string("ok") + '\0');
    EXPECT_EQ(served().size(), 7u);
}

// A thread does not wait for its client to close after the answer: the connection lingers, still taking in
// (and dropping) what the client sends, so no reset can reach the client, and is closed once the client has
// gone, when the thread comes back from serving others.
TEST_F(ListenerTest, AnAnsweredConnectionLingersUntilItsClientHasGoneWhileTheThreadServesOthers) {
    const std::size_t socketsIdle = OpenSocketCount();
    TTcpServer server([](TTcpConnection& connection) {
        connection.WriteBytes("got:" + connection.ReadRequest() + std::string(1, '\0'));
    });
    server.IdleThreadKeep = std::chrono::milliseconds(50);
    server.Activate();
    const auto exchange = [&server](const std::string& request) {
        TTestClient client(server.BoundPort());
        client.Send(request + std::string(1, '\0'));
        return client.ReceiveUntilClosed();
    };

    auto late = std::make_unique<TTestClient>(server.BoundPort());
    late->Send("first" + std::string(1, '\0'));
    EXPECT_EQ(late->ReceiveUntilClosed().Bytes, "got:first" + std::string(1, '\0'));
    for (int i = 0; i < 3; ++i) {
        // A connection closed already would answer these with a reset, and the next send would fail.
        EXPECT_NO_THROW(late->Send(std::string(1000, 'x')));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Others are served, and see their connection's end at once, while the first client stays.
        const auto started = std::chrono::steady_clock::now();
        const TReply other = exchange("other");
        EXPECT_EQ(other.Bytes, "got:other" + std::string(1, '\0'));
        EXPECT_STREQ(EndName(other.End), EndName(TEnd::Closed));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    }
    EXPECT_NO_THROW(late->Send(std::string(1000, 'x')));
    late.reset();
    // Once its client has gone, the lingering connection is closed without waiting for another client:
    // only the listening socket stays.
    EXPECT_TRUE(WaitUntil([&] { return OpenSocketCount() == socketsIdle + 1; }));
    server.Deactivate();
    EXPECT_EQ(OpenSocketCount(), socketsIdle);
}

// The threads' keep bounds how long a thread waits for a client, never how long a client may take.
TEST_F(ListenerTest, AClientSlowerThanTheThreadsKeepIsStillServed) {
    TTcpServer server([](TTcpConnection& connection) {
        connection.WriteBytes("got:" + connection.ReadRequest() + std::string(1, '\0'));
    });
    server.IdleThreadKeep = std::chrono::milliseconds(50);
    server.Activate();
    TTestClient client(server.BoundPort());
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // six keeps pass before the request comes
    client.Send("late" + std::string(1, '\0'));
    EXPECT_EQ(client.ReceiveUntilClosed().Bytes, "got:late" + std::string(1, '\0'));
}

TEST_F(ListenerTest, ASilentClientKeepsNoOtherClientWaiting) {
    TTcpServer& server = Start();
    const std::string zero(1, '\0');
    TTestClient silent(server.BoundPort());
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));

    {
        TTestClient other(server.BoundPort());
        other.Send(ReadRequest + zero);
        EXPECT_EQ(other.ReceiveUntilClosed().Bytes, Answer("200", "读卡成功", "305419896"));
    }

    // The silent client's thread still waits for its request, without a time limit.
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
    EXPECT_EQ(doorlock_.Calls, 1);
    silent.Send(ReadRequest + zero);
    EXPECT_EQ(silent.ReceiveUntilClosed().Bytes, Answer("200", "读卡成功", "305419896"));
}

// At the most connections the files allow (here one), a connection that has sent nothing for the minimum
// idle time is closed to make room, never earlier; the log says so, and the next client is served (its
// request arrives well within that time). Windows has no file limit of its own, so the limit is given; the
// rule is the same on both systems.
TEST_F(ListenerTest, AtTheFileLimitASilentConnectionMakesRoomOnceItHasBeenIdleLongEnough) {
    const auto minIdle = std::chrono::milliseconds(1000);
    TTcpServer server(ServeRequests());
    server.Log = TLog(log_.get());
    server.DescriptorLimits.Limit = 1; // below what the process holds already: one connection fits
    server.DescriptorLimits.MinIdle = minIdle;
    server.Activate();
    const std::string zero(1, '\0');

    const auto connected = std::chrono::steady_clock::now();
    TTestClient silent(server.BoundPort());
    const TReply dropped = silent.ReceiveUntilClosed();
    EXPECT_GE(std::chrono::steady_clock::now() - connected, minIdle);
    EXPECT_EQ(dropped.Bytes, "");
    EXPECT_NE(dropped.End, TEnd::TimedOut);
    ASSERT_TRUE(WaitUntil([&] { return !LogEntries().empty(); }));
    EXPECT_EQ(LogEntries().front(), "打开的连接接近进程可打开文件数的上限(1),已关闭1个最久未发送数据的连接");

    TTestClient next(server.BoundPort());
    next.Send(ReadRequest + zero);
    EXPECT_EQ(next.ReceiveUntilClosed().Bytes, Answer("200", "读卡成功", "305419896"));
    EXPECT_EQ(doorlock_.Calls, 1);
}

TEST_F(ListenerTest, DeactivateClosesOpenConnectionsAndReturnsPromptly) {
    TTcpServer& server = Start();
    const int port = server.BoundPort();
    TTestClient idle(port);
    TTestClient halfSent(port);
    halfSent.Send("<Request type=");
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 2; }));

    const auto started = std::chrono::steady_clock::now();
    server.Deactivate();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_LT(took, std::chrono::seconds(2)); // the threads end at once, far inside the 5000 ms wait
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.BoundPort(), 0);
    EXPECT_EQ(server.ConnectionCount(), 0u);
    for (TTestClient* client : {&idle, &halfSent}) {
        const TReply reply = client->ReceiveUntilClosed();
        EXPECT_EQ(reply.Bytes, "");
        EXPECT_NE(reply.End, TEnd::TimedOut);
    }
    EXPECT_THROW(TTestClient{port}, std::runtime_error);
    EXPECT_EQ(doorlock_.Calls, 0);
    EXPECT_TRUE(LogEntries().empty());

    server.Deactivate();
    EXPECT_FALSE(server.Active());
}

// Nothing of a connection may run once Deactivate returns, however long it takes after the wait.
TEST_F(ListenerTest, DeactivateJoinsAThreadThatOutlastsTheWait) {
    std::atomic<bool> finished = false;
    TTcpServer& server = Start(
        [&](TTcpConnection& connection) {
            try {
                connection.ReadRequest();
            } catch (const ESocketError&) {
                // Deactivate has closed the connection; the handler goes on with slow work of its own.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            finished = true;
        },
        {std::chrono::milliseconds(40), std::chrono::milliseconds(10)});
    TTestClient idle(server.BoundPort());
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));

    server.Deactivate();

    EXPECT_TRUE(finished);
}

TEST_F(ListenerTest, DestroyingTheServerClosesItsConnections) {
    TTcpServer& server = Start();
    TTestClient idle(server.BoundPort());
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));

    server_.reset();

    EXPECT_STREQ(EndName(idle.ReceiveUntilClosed().End), EndName(TEnd::Closed));
}

TEST_F(ListenerTest, APortInUseGivesTheBindMessage) {
    TTcpServer& first = Start();
    const int port = first.BoundPort();

    // Another program listening on one address only, without address reuse, blocks the port as well.
    asio::io_context io;
    asio::ip::tcp::acceptor plain(io);
    plain.open(asio::ip::tcp::v4());
    plain.bind({asio::ip::address_v4::loopback(), 0});
    plain.listen();
    const int plainPort = plain.local_endpoint().port();

    for (const int taken : {port, plainPort}) {
        SCOPED_TRACE(taken);
        TTcpServer second(ServeRequests());
        second.DefaultPort = taken;
        try {
            second.Activate();
            ADD_FAILURE() << "Activate succeeded on a port in use";
        } catch (const ESocketError& error) {
            EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
        }
        EXPECT_FALSE(second.Active());
    }
    // The first listener goes on serving.
    TTestClient client(port);
    client.Send(ReadRequest + std::string(1, '\0'));
    EXPECT_EQ(client.ReceiveUntilClosed().Bytes, Answer("200", "读卡成功", "305419896"));
}

TEST_F(ListenerTest, APortOutsideTheRangeIsRefused) {
    for (const int port : {-1, 65536, 100000}) {
        SCOPED_TRACE(port);
        TTcpServer server(ServeRequests());
        server.DefaultPort = port;
        try {
            server.Activate();
            ADD_FAILURE() << "Activate accepted the port";
        } catch (const ESocketError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "监听端口" + std::to_string(port) + "无效: 端口号是0到65535之间的整数");
        }
        EXPECT_FALSE(server.Active());
    }
}

// The server closes first, so its side of each served connection lingers in TIME_WAIT.
TEST_F(ListenerTest, ActivatesAgainOnTheSamePortAfterServing) {
    TTcpServer& server = Start();
    const int port = server.BoundPort();
    const std::string request = ReadRequest + std::string(1, '\0');
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            TTestClient client(port);
            client.Send(request);
            EXPECT_EQ(client.ReceiveUntilClosed().Bytes, Answer("200", "读卡成功", "305419896"));
        }
        ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));

        server.Deactivate();
        EXPECT_FALSE(server.Active());
        server.DefaultPort = port;
        ASSERT_NO_THROW(server.Activate());
        EXPECT_TRUE(server.Active());
        EXPECT_EQ(server.BoundPort(), port);
    }
    server.Activate(); // already active: nothing changes
    EXPECT_EQ(server.BoundPort(), port);
}

TEST_F(ListenerTest, TheAcceptLoopSurvivesAFailingConnection) {
    struct TFailure {
        const char* name;
        std::function<void(TTcpConnection&)> fail;
    };
    const std::vector<TFailure> failures = {
        {"a standard exception", [](TTcpConnection&) { throw std::runtime_error("handler failed"); }},
        {"an exception of no standard type", [](TTcpConnection&) { throw 42; }},
        {"a read error", [](TTcpConnection& connection) { connection.ReadRequest(); }},
        {"a return without closing", [](TTcpConnection&) {}},
    };
    for (const TFailure& failure : failures) {
        SCOPED_TRACE(failure.name);
        std::atomic<int> calls = 0;
        TTcpServer& server = Start([&](TTcpConnection& connection) {
            if (calls++ == 0) {
                failure.fail(connection);
                return;
            }
            connection.WriteBytes("served" + connection.ReadRequest() + std::string(1, '\0'));
        });

        TTestClient failing(server.BoundPort());
        failing.ShutdownSend();
        const TReply failed = failing.ReceiveUntilClosed();
        EXPECT_EQ(failed.Bytes, "");
        EXPECT_STREQ(EndName(failed.End), EndName(TEnd::Closed));

        TTestClient next(server.BoundPort());
        next.Send("2" + std::string(1, '\0'));
        EXPECT_EQ(next.ReceiveUntilClosed().Bytes, "served2" + std::string(1, '\0'));
        EXPECT_TRUE(server.Active());
        server_.reset(); // before the handler's captures go out of scope
    }
}

TEST_F(ListenerTest, WritingToAVanishedClientRaisesInsteadOfKillingTheProcess) {
    std::mutex mutex;
    std::condition_variable changed;
    bool requestRead = false;
    bool clientGone = false;
    std::optional<std::string> writeError;
    TTcpServer& server = Start([&](TTcpConnection& connection) {
        connection.ReadRequest();
        std::unique_lock lock(mutex);
        requestRead = true;
        changed.notify_all();
        changed.wait_for(lock, SafetyLimit, [&] { return clientGone; });
        // The reset may take a moment to arrive; a write after it must fail with an error, never SIGPIPE.
        for (int attempt = 0; attempt < 1000 && !writeError; ++attempt) {
            try {
                connection.WriteBytes(std::string(1024, 'a'));
            } catch (const ESocketError& error) {
                writeError = error.what();
            }
            changed.wait_for(lock, std::chrono::milliseconds(5));
        }
    });

    TTestClient client(server.BoundPort());
    client.Send("bye" + std::string(1, '\0'));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, SafetyLimit, [&] { return requestRead; }));
    }
    client.CloseWithReset();
    {
        std::lock_guard lock(mutex);
        clientGone = true;
    }
    changed.notify_all();
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));

    std::lock_guard lock(mutex);
    ASSERT_TRUE(writeError.has_value());
    EXPECT_FALSE(writeError->empty());
}

} // namespace
