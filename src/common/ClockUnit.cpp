#include "common/ClockUnit.h"

#include <atomic>

namespace {

const TSystemClock systemClock;
std::atomic<const TClock*> currentClock{&systemClock};

} // namespace

TDateTime TSystemClock::Now() const {
    return ::Now();
}

const TClock& Clock() {
    return *currentClock.load(std::memory_order_acquire);
}

void SetClock(const TClock* clock) {
    currentClock.store(clock != nullptr ? clock : &systemClock, std::memory_order_release);
}
