#pragma once

#include <chrono>

// A wake-up call for one sleeping thread: Post wakes the thread in Wait, or the next one to wait if none does
// yet. A Post costs a system call only when somebody sleeps, and the woken thread needs no lock to go on.
class TWakeSignal {
public:
    TWakeSignal();
    ~TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    void Post();
    void Wait();
    // False when `until` passed before a Post came.
    bool WaitUntil(std::chrono::steady_clock::time_point until);

private:
    alignas(8) unsigned char semaphore_[32];
};
