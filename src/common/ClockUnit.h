#pragma once

#include "common/DateTimeUnit.h"

#include <cstdint>

// Where the rules that depend on the current local time read it, so that tests can fix the moment.
class TClock {
public:
    TClock() = default;
    TClock(const TClock&) = delete;
    TClock& operator=(const TClock&) = delete;
    virtual ~TClock() = default;

    virtual TDateTime Now() const = 0;
    // How many milliseconds the wall clock runs ahead of a clock nobody sets: it stays put while time passes
    // and changes by the size of each step when the wall clock is set.
    virtual int64_t WallOffsetMs() const = 0;
};

// The system's local time.
class TSystemClock : public TClock {
public:
    TDateTime Now() const override;
    int64_t WallOffsetMs() const override;
};

// The clock in use: the system's unless a test has set another.
const TClock& Clock();

// Sets the clock every rule reads; nullptr restores the system's. The clock must outlive its use.
void SetClock(const TClock* clock);
