#pragma once

#include "common/ClockUnit.h"

#include <atomic>

// A clock the test sets and moves; installed for the life of the object.
class TFixedClock : public TClock {
public:
    explicit TFixedClock(TDateTime now) : now_(now) { SetClock(this); }
    ~TFixedClock() override { SetClock(nullptr); }

    TDateTime Now() const override { return now_.load(); }
    void Set(TDateTime now) { now_.store(now); }
    void AddMinutes(int minutes) { now_.store(IncMinutes(now_.load(), minutes)); }

private:
    std::atomic<TDateTime> now_;
};
