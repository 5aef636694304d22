#include "common/WakeSignal.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WakeSignalTest, APostIsKeptForTheNextWaitAndCountsOnce) {
    TWakeSignal signal;
    signal.Post();
    EXPECT_TRUE(signal.WaitUntil(std::chrono::steady_clock::now() + 1s));
    EXPECT_FALSE(signal.WaitUntil(std::chrono::steady_clock::now() + 20ms));
    signal.Post();
    signal.Wait(); // returns at once
}

TEST(WakeSignalTest, AWaitEndsAtThePostOrAtItsDeadline) {
    TWakeSignal signal;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(signal.WaitUntil(start + 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // A far deadline, and none at all, are both ended by the post.
    for (const auto until :
         {std::chrono::steady_clock::now() + 60s, std::chrono::steady_clock::time_point::max()}) {
        // The jthread joins at the end of each pass, so its post is over before the next pass
        // starts and before signal is destroyed.
        std::jthread poster([&signal] {
            std::this_thread::sleep_for(20ms);
            signal.Post();
        });
        EXPECT_TRUE(signal.WaitUntil(until));
    }
}

} // namespace
