#include "common/ClockUnit.h"

#include "common/BootClock.h"

#include <atomic>
#include <chrono>

namespace {

const TSystemClock systemClock;
std::atomic<const TClock*> currentClock{&systemClock};

} // namespace

TDateTime TSystemClock::Now() const {
    return ::Now();
}

int64_t TSystemClock::WallOffsetMs() const {
    // The wall clock in universal time, so that a change of the local time's offset is no step.
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall - SinceBoot()).count();
}

const TClock& Clock() {
    return *currentClock.load(std::memory_order_acquire);
}

void SetClock(const TClock* clock) {
    currentClock.store(clock != nullptr ? clock : &systemClock, std::memory_order_release);
}
