#include "EncoderTestSupport.h"
#include "requests/ConnectionUnit.h"
#include "requests/DoorlockMessageHandlerUnit.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class TCapturingConnection : public TConnection {
public:
    void WriteBytes(std::string_view bytes) override { Sent += bytes; }

    std::string Sent;
};

class EncoderLockTest : public EncoderTest {
protected:
    void SetUp() override {
        EncoderTest::SetUp();
        Doorlock = &doorlock_;
    }
    void TearDown() override {
        Doorlock = nullptr;
        EncoderTest::TearDown();
    }

    // Runs the work on two threads at once and reports anything either raised.
    template <typename TWork> void OnTwoThreads(TWork work) {
        std::atomic<int> failures{0};
        {
            std::vector<std::jthread> threads;
            for (int thread = 0; thread < 2; ++thread) {
                threads.emplace_back([&, thread]() {
                    try {
                        work(thread);
                    } catch (const std::exception& error) {
                        ADD_FAILURE() << error.what();
                        ++failures;
                    }
                });
            }
        }
        EXPECT_EQ(failures.load(), 0);
    }

    TScRF75Doorlock doorlock_{libraries_};
};

constexpr int RunsPerThread = 6;

TEST_F(EncoderLockTest, FakeLibrarySeesCallsThatAreNotKeptApart) {
    FakeVendor().SetRendezvous(2);
    OnTwoThreads([&](int) {
        int64_t cardNo = 0;
        EXPECT_TRUE(doorlock_.ReadCard(cardNo));
    });
    EXPECT_EQ(FakeVendor().MaxConcurrency(), 2);
}

TEST_F(EncoderLockTest, RequestsOnTwoConnectionsNeverOverlapInsideTheLibrary) {
    FakeVendor().SetDelay(3);
    OnTwoThreads([&](int thread) {
        for (int run = 0; run < RunsPerThread; ++run) {
            const bool reading = (run + thread) % 2 == 0;
            TCapturingConnection connection;
            TDoorlockMessageHandler handler;
            handler.ProcessMessage(connection, reading ? R"(<Request type="ReadCard"/>)"
                                                       : R"(<Request type="EraseCard"/>)");
            EXPECT_NE(connection.Sent.find("<ResultCode>200</ResultCode>"), std::string::npos)
                << connection.Sent;
            if (reading) {
                EXPECT_NE(connection.Sent.find("<CardNo>31</CardNo>"), std::string::npos) << connection.Sent;
            }
        }
    });
    EXPECT_EQ(FakeVendor().Calls().size(), 2u * RunsPerThread);
    EXPECT_EQ(FakeVendor().MaxConcurrency(), 1);
}

TEST_F(EncoderLockTest, IssueCardRunsUnderTheEncoderLockNeverOverlap) {
    FakeVendor().SetDelay(3);
    OnTwoThreads([&](int thread) {
        for (int run = 0; run < RunsPerThread; ++run) {
            std::lock_guard encoder(EncoderLock());
            int64_t cardNo = 0;
            const TDateTime start = EncodeDateTime(2024, 3, 5, 13, thread, run);
            EXPECT_TRUE(doorlock_.IssueCard("", "00", "01", "01", "Test", start, start, start + 2, start + 2,
                                            false, cardNo));
            EXPECT_EQ(cardNo, 31);
        }
    });
    // Each run's write and read-back follow each other with no call of the other run between them.
    const std::vector<std::string> calls = FakeVendor().Calls();
    ASSERT_EQ(calls.size(), 4u * RunsPerThread);
    for (size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_TRUE(calls[i].starts_with("myRFGuestCard(")) << calls[i];
        EXPECT_EQ(calls[i + 1], "ReadCardID(fresh)");
    }
    EXPECT_EQ(FakeVendor().MaxConcurrency(), 1);
}

} // namespace
