#pragma once

#include "common/ClockUnit.h"

#include <atomic>
#include <cmath>
#include <cstdint>

// A clock the test sets and moves; installed for the life of the object. Set and AddMinutes move it as
// time passing would; Step moves it as somebody setting the system's clock would.
class TFixedClock : public TClock {
public:
    explicit TFixedClock(TDateTime now) : now_(now) { SetClock(this); }
    ~TFixedClock() override { SetClock(nullptr); }

    TDateTime Now() const override { return now_.load(); }
    int64_t WallOffsetMs() const override { return offsetMs_.load(); }
    void Set(TDateTime now) { now_.store(now); }
    void AddMinutes(int minutes) { now_.store(IncMinutes(now_.load(), minutes)); }
    void Step(TDateTime now) {
        offsetMs_.fetch_add(std::llround((now - now_.load()) * 86400000.0));
        now_.store(now);
    }

private:
    std::atomic<TDateTime> now_;
    std::atomic<int64_t> offsetMs_{0};
};
