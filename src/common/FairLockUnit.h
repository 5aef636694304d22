#pragma once

#include <chrono>
#include <functional>
#include <mutex>

// A fair lock: whoever asks first gets it first, so no run waits for one that asked after it. An unlock
// hands the lock straight to the first in line, who wakes owning it. Usable with std::lock_guard and
// std::unique_lock.
class TFairLock {
public:
    // pollStep: how often a waiter in LockUnless asks whether to give up.
    explicit TFairLock(std::chrono::milliseconds pollStep = std::chrono::milliseconds(20))
        : pollStep_(pollStep) {}
    TFairLock(const TFairLock&) = delete;
    TFairLock& operator=(const TFairLock&) = delete;

    void lock();
    // Takes the lock only when nobody holds it and nobody waits for it.
    bool try_lock();
    void unlock();

    // Waits its turn like lock, but gives up its place, without the lock, once abandoned returns true
    // (asked after each poll step of waiting); returns whether the lock was taken.
    bool LockUnless(const std::function<bool()>& abandoned);
    // How many callers wait for the lock now, the holder not counted.
    int WaitingCount() const;

private:
    struct TWaiter;
    // Takes the lock when it is free; otherwise puts waiter at the end of the line. True when taken.
    bool TakeOrQueue(TWaiter& waiter);

    const std::chrono::milliseconds pollStep_;
    mutable std::mutex mutex_;
    bool held_ = false;        // stays set while the lock passes from one holder to the next in line
    TWaiter* first_ = nullptr; // the line, in the order of asking; each waiter lives on its own stack
    TWaiter* last_ = nullptr;
    int waiting_ = 0;
};
