#include "common/ClockUnit.h"
#include "common/FairLockUnit.h"
#include "EncoderTestSupport.h"
#include "operations/RequestContextUnit.h"
#include "requests/ConnectionUnit.h"
#include "requests/DoorlockMessageHandlerUnit.h"
#include "settings/SysOptionUnit.h"
#include "WaitUntil.h"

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
    // The requests' context: this test's log, default settings, the driver over the fake library.
    TRequestContext Context() {
        return {sysOption_, TLog(log_.get()), nullptr, doorlock_, encoderLock_, Clock()};
    }

    // Runs the work on two threads at once and reports anything either raised.
    template <typename TWork> void OnTwoThreads(TWork work) {
        std::atomic<int> failures{0};
        {
            // Leaving this block joins both threads, so the failure count read afterwards is final
            // and nothing captured by reference goes away under a running thread.
            std::vector<std::jthread> threads;
            for (int thread = 0; thread < 2; ++thread) {
                threads.emplace_back([&, thread]() {
                    // An exception that leaves a thread's function ends the whole program through
                    // std::terminate, so it is turned into a test failure here.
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

    TScRF75Doorlock doorlock_{libraries_, *option_, TLog(log_.get())};
    TSysOption sysOption_{(folder_.Path() / "Option.ini").string()};
    TFairLock encoderLock_;
};

constexpr int RunsPerThread = 6;

TEST_F(EncoderLockTest, FakeLibrarySeesCallsThatAreNotKeptApart) {
    // The control for the tests below: no lock is taken and each call stays inside until two have
    // been there, so the fake must report 2. This shows that a maximum of 1 elsewhere is not just
    // an overlap the fake cannot see.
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
            TDoorlockMessageHandler handler(Context());
            EXPECT_TRUE(handler.ProcessMessage(connection, reading ? R"(<Request type="ReadCard"/>)"
                                                                   : R"(<Request type="EraseCard"/>)"));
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
            std::lock_guard encoder(encoderLock_);
            int64_t cardNo = 0;
            const TDateTime start = EncodeDateTime(2024, 3, 5, 13, thread, run);
            EXPECT_TRUE(doorlock_.IssueCard({"", "00", "01", "01", "Test", start, start + 2, false}, cardNo));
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

namespace {

using namespace std::chrono_literals;

// Starts a thread that asks for the lock and records its name once it has it; returns once it waits.
std::jthread QueueFor(TFairLock& lock, std::vector<std::string>& order, std::mutex& orderMutex,
                      const std::string& name) {
    // The count tells when the new thread has joined, so nobody else may enter or leave the line
    // meanwhile: with 1 waiting before, this returns at 2. The caller must hold the lock, or the
    // thread would pass straight through without being seen waiting.
    const int waitingBefore = lock.WaitingCount();
    std::jthread waiter([&lock, &order, &orderMutex, name] {
        std::lock_guard held(lock);
        // Released before the fair lock, as locals go in reverse order, so the name is recorded
        // before the next waiter can enter.
        std::lock_guard recording(orderMutex);
        order.push_back(name);
    });
    EXPECT_TRUE(WaitUntil([&] { return lock.WaitingCount() == waitingBefore + 1; }));
    return waiter;
}

TEST(FairEncoderLockTest, HandsTheLockOverInTheOrderItWasAskedFor) {
    TFairLock lock;
    std::vector<std::string> order;
    std::mutex orderMutex;
    lock.lock();
    {
        std::vector<std::jthread> waiters;
        for (const char* name : {"first", "second", "third"}) {
            waiters.push_back(QueueFor(lock, order, orderMutex, name));
        }
        // The holder asks again at once: it goes behind everyone already waiting.
        lock.unlock();
        // A lock without a queue could let this thread straight back in ahead of the sleeping
        // waiters; here it blocks until all three have recorded their names.
        std::lock_guard again(lock);
        std::lock_guard recording(orderMutex);
        order.push_back("holder again");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "holder again"}));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(FairEncoderLockTest, AWaiterThatGivesUpLeavesWithoutTheLockAndKeepsNobodyWaiting) {
    TFairLock lock;
    std::vector<std::string> order;
    std::mutex orderMutex;
    std::atomic<bool> stopping{false};
    // Stays -1 while the attempt is undecided, then becomes 0 for giving up or 1 for getting the
    // lock, so a pending attempt is not mistaken for a refusal.
    std::atomic<int> outcome{-1};
    lock.lock();
    std::jthread abandoning([&] { outcome = lock.LockUnless([&] { return stopping.load(); }) ? 1 : 0; });
    ASSERT_TRUE(WaitUntil([&] { return lock.WaitingCount() == 1; }));
    std::jthread behind = QueueFor(lock, order, orderMutex, "behind");

    stopping = true;
    // The lock is still held by this thread, so the waiter can only have returned by giving up.
    ASSERT_TRUE(WaitUntil([&] { return outcome.load() == 0; }));
    EXPECT_EQ(lock.WaitingCount(), 1);
    lock.unlock();
    behind.join();
    EXPECT_EQ(order, std::vector<std::string>{"behind"});
    // Nobody holds it now; a try succeeds only when no one waits.
    EXPECT_TRUE(lock.try_lock());
    // The lock is held and the condition is true from the start, so the attempt must return false
    // instead of waiting. It takes nothing, and the single unlock below matches the try_lock.
    EXPECT_TRUE(lock.LockUnless([] { return true; }) == false);
    lock.unlock();
}

// Waiters that give up at every moment, also just as the lock is handed to them, never let two holders in,
// never lose the lock on the way, and leave no one behind in the line.
// Waits out a span shorter than a sleep can be on Windows, where one below a millisecond only yields.
void SpinFor(std::chrono::microseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

TEST(FairEncoderLockTest, UnderLoadWithWaitersGivingUpTheLockHasOneHolderAndIsFreeAtTheEnd) {
    TFairLock lock(std::chrono::milliseconds(1));
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::atomic<int> givenUp{0};
    constexpr int Threads = 6;
    constexpr int Rounds = 400;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                unsigned seed = 7919u * static_cast<unsigned>(t + 1);
                // Slow to decide, so that the lock is often handed over while a waiter makes up its mind.
                const auto coin = [&seed] {
                    SpinFor(std::chrono::microseconds(50));
                    return ((seed = seed * 1103515245u + 12345u) >> 16) % 3 == 0;
                };
                for (int round = 0; round < Rounds; ++round) {
                    const bool took = round % 2 == 0 ? (lock.lock(), true) : lock.LockUnless(coin);
                    if (!took) {
                        ++givenUp;
                        continue;
                    }
                    if (++inside != 1) {
                        ++overlaps;
                    }
                    // Held long enough that those in line wait several poll steps.
                    SpinFor(std::chrono::microseconds(300));
                    --inside;
                    ++taken;
                    lock.unlock();
                }
            });
        }
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(taken.load() + givenUp.load(), Threads * Rounds);
    EXPECT_GT(givenUp.load(), 0);
    EXPECT_EQ(lock.WaitingCount(), 0);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(FairEncoderLockTest, ARequestStillWaitingWhenTheListenerStopsNeverReachesTheEncoder) {
    class TStoppingConnection : public TConnection {
    public:
        void WriteBytes(std::string_view bytes) override { Sent += bytes; }
        bool Stopping() const override { return stopping; }
        std::string Sent;
        std::atomic<bool> stopping{false};
    } connection;
    std::atomic<bool> finished{false};
    const TTempFolder folder;
    const TSysOption settings((folder.Path() / "Option.ini").string());
    TBaseDoorlock noEncoder;
    TFairLock encoderLock;
    const TRequestContext context{settings, TLog(), nullptr, noEncoder, encoderLock, Clock()};
    encoderLock.lock();
    std::jthread request([&] {
        const TRequestOutcome served =
            TDoorlockMessageHandler(context).ProcessMessage(connection, "<R type=\"ReadCard\"/>");
        EXPECT_TRUE(!served && served.Cause() == TRequestEnd::Stopped);
        finished = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return encoderLock.WaitingCount() == 1; }));
    connection.stopping = true;
    ASSERT_TRUE(WaitUntil([&] { return finished.load(); }));
    encoderLock.unlock();
    EXPECT_EQ(connection.Sent, "");
}

} // namespace
