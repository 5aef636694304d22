// doorlock-records reading the store of a running server while clients issue cards: every run of the tool
// answers, and no request of the clients fails or waits on it.

#include "DoorlockRequests.h"
#include "EndToEndSupport.h"
#include "RecordsOutput.h"
#include "RecordsToolRun.h"
#include "RecordStoreSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A server that keeps its issue records in Client.mdb, listening, with the encoder simulator.
class RecordsToolEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.MakeDatabase());
        ASSERT_TRUE(runtime_.StartSimulator());
        runtime_.StartServer();
        ASSERT_TRUE(runtime_.WaitListening());
    }

    TRuntimeFolder runtime_{{}, "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"};
};

TEST_F(RecordsToolEndToEndTest, TheToolReadsAServersStoreUnderIssueCardLoadAndNoRequestFails) {

    constexpr int Clients = 4;
    std::atomic<int> answered = 0;
    std::mutex mutex;
    std::vector<std::string> failures;
    // Stops and joins the clients however the test ends, before the server goes.
    struct TLoad {
        std::atomic<bool> Stop = false;
        std::vector<std::thread> Clients;
        void Join() {
            Stop = true;
            for (std::thread& client : Clients) {
                if (client.joinable()) {
                    client.join();
                }
            }
        }
        ~TLoad() { Join(); }
    } load;
    for (int c = 0; c < Clients; ++c) {
        load.Clients.emplace_back([&, c] {
            for (int i = 0; !load.Stop; ++i) {
                const std::string id = "C" + std::to_string(c) + "-" + std::to_string(i);
                // Each client has a room of its own: a new card, then copies of it.
                const auto reply = Exchange(
                    runtime_.Port(),
                    IssueCardRequest(
                        {.RegisterId = id, .Room = "0" + std::to_string(c), .IsCopy = CopyFlag(i % 4 != 0)}),
                    30s);
                if (reply == Answer("200", "发卡成功", "31")) {
                    ++answered;
                } else {
                    std::lock_guard lock(mutex);
                    failures.push_back(id + ": " + reply.value_or("(no answer)"));
                }
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return answered >= 20; }, 60s));

    const std::filesystem::path& folder = runtime_.Folder().Path();
    const int atStart = answered;
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(run);
        const int before = answered;
        const TProgramRun cards = RunRecordsTool(folder, {"cards", "--json"});
        ASSERT_EQ(cards.ExitCode, 0) << cards.Err;
        EXPECT_GE(ParseJsonLines(cards.Out).size(), static_cast<size_t>(before));

        const TProgramRun room = RunRecordsTool(folder, {"room", "010201", "--json"});
        ASSERT_EQ(room.ExitCode, 0) << room.Err;
        // The server stores a new card's room time and its record one after the other, so a snapshot may
        // fall between the two and show the new start before the card that carries it.
        const TJson start = ParseJsonLines(room.Out).at(0);
        for (const TJson& card : start["Cards"].Array) {
            EXPECT_EQ(card["LastCheckInTime"].String, start["LastCheckInTime"].String);
        }

        const TProgramRun summary = RunRecordsTool(folder, {"summary", "--csv"});
        ASSERT_EQ(summary.ExitCode, 0) << summary.Err;
        EXPECT_GE(ParseCsv(summary.Out).size(), 2u);
    }
    const int during = answered;
    load.Join();
    EXPECT_GT(during, atStart) << "the clients were served while the tool read";
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    }
    // Every answered card is reported, stored or still pending, once.
    const TProgramRun all = RunRecordsTool(folder, {"cards", "--csv"});
    ASSERT_EQ(all.ExitCode, 0) << all.Err;
    EXPECT_EQ(ParseCsv(all.Out).size(), static_cast<size_t>(answered) + 1);
    // Once the load is over, the room's start is its last new card's, and its copies follow it.
    const TProgramRun room = RunRecordsTool(folder, {"room", "010201", "--json"});
    ASSERT_EQ(room.ExitCode, 0) << room.Err;
    const TJson start = ParseJsonLines(room.Out).at(0);
    ASSERT_FALSE(start["Cards"].Array.empty()) << room.Out;
    const std::vector<TJson>& cards = start["Cards"].Array;
    EXPECT_FALSE(cards.back()["IsCopy"].Bool) << room.Out;
    for (size_t i = 0; i + 1 < cards.size(); ++i) {
        EXPECT_TRUE(cards[i]["IsCopy"].Bool) << room.Out;
    }
    for (const std::string& entry : runtime_.LogEntries()) {
        EXPECT_EQ(entry.find("locked"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("busy"), std::string::npos) << entry;
    }
    EXPECT_EQ(runtime_.StopServer(), std::optional<int>(0));
}

// The cards of a run as the tool shows them: card number, copy or not, pending or not, newest first.
std::vector<std::string> Shown(const std::filesystem::path& folder, std::vector<std::string> command) {
    command.push_back("--json");
    const TProgramRun run = RunRecordsTool(folder, std::move(command));
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    std::vector<std::string> shown;
    for (const TJson& card : ParseJsonLines(run.Out)) {
        shown.push_back(card["RegisterId"].String + (card["IsCopy"].Bool ? " copy" : " new") +
                        (card["Pending"].Bool ? " pending" : ""));
    }
    return shown;
}

TEST_F(RecordsToolEndToEndTest, WhatTheServersJournalHoldsWhileTheStoreIsLockedIsShownPendingThenStored) {
    const std::filesystem::path& folder = runtime_.Folder().Path();

    ASSERT_EQ(Exchange(runtime_.Port(), IssueCardRequest({.RegisterId = "R1", .Room = "01"})),
              Answer("200", "发卡成功", "31"));
    ASSERT_TRUE(
        WaitUntil([&] { return Shown(folder, {"cards"}) == std::vector<std::string>{"R1 new"}; }, 30s));

    // Another program holds the store's write lock: the server's writes wait in its journal.
    TTestDatabase holder(runtime_.Folder().Path() / "Client.mdb");
    holder.Execute("begin immediate");
    ASSERT_EQ(Exchange(runtime_.Port(), IssueCardRequest({.RegisterId = "R1", .Room = "01", .IsCopy = "1"})),
              Answer("200", "发卡成功", "31"));
    ASSERT_EQ(Exchange(runtime_.Port(), IssueCardRequest({.RegisterId = "R2", .Room = "02"})),
              Answer("200", "发卡成功", "31"));

    EXPECT_EQ(Shown(folder, {"cards"}),
              (std::vector<std::string>{"R2 new pending", "R1 copy pending", "R1 new"}));
    const TProgramRun room = RunRecordsTool(folder, {"room", "010202", "--json"});
    ASSERT_EQ(room.ExitCode, 0) << room.Err;
    EXPECT_TRUE(ParseJsonLines(room.Out).at(0)["Pending"].Bool) << room.Out;

    holder.Execute("rollback");
    // Once the store takes them, the same records are shown stored, each once.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Shown(folder, {"cards"}) == std::vector<std::string>{"R2 new", "R1 copy", "R1 new"};
        },
        60s))
        << ::testing::PrintToString(Shown(folder, {"cards"}));
    const TProgramRun stored = RunRecordsTool(folder, {"room", "010202", "--json"});
    ASSERT_EQ(stored.ExitCode, 0) << stored.Err;
    EXPECT_FALSE(ParseJsonLines(stored.Out).at(0)["Pending"].Bool) << stored.Out;
    EXPECT_EQ(runtime_.StopServer(), std::optional<int>(0));
}

} // namespace
