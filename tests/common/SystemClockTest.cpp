#include "common/BootClock.h"
#include "common/ClockUnit.h"
#include "WaitUntil.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The log tells a step of the system's clock from the passing of time by the offset of the wall clock from
// the boot clock: while time passes the two run alike, in milliseconds, so the offset holds to within the
// boot clock's steps (16 ms on Windows) and no step is seen where there was none.
TEST(SystemClockTest, PassingTimeMovesTheWallClockAndTheBootClockAlike) {
    const TSystemClock clock;
    const std::int64_t offset = clock.WallOffsetMs();
    const auto bootStart = SinceBoot();
    const auto wallStart = std::chrono::system_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return SinceBoot() - bootStart >= 500ms; }, 20s));
    const auto bootPassed = SinceBoot() - bootStart;
    const auto wallPassed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - wallStart);
    EXPECT_NEAR(static_cast<double>(wallPassed.count()), static_cast<double>(bootPassed.count()), 100.0);
    EXPECT_LT(std::llabs(clock.WallOffsetMs() - offset), 100);
}

} // namespace
