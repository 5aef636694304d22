#include "common/FairLockUnit.h"

#include "common/WakeSignal.h"

struct TFairLock::TWaiter {
    TWakeSignal Turn; // posted once, by the unlock that hands the lock over
    TWaiter* Next = nullptr;
    bool Granted = false; // under mutex_
};

bool TFairLock::TakeOrQueue(TWaiter& waiter) {
    std::lock_guard guard(mutex_);
    if (!held_) {
        held_ = true;
        return true;
    }
    (last_ != nullptr ? last_->Next : first_) = &waiter;
    last_ = &waiter;
    ++waiting_;
    return false;
}

void TFairLock::lock() {
    TWaiter waiter;
    if (!TakeOrQueue(waiter)) {
        waiter.Turn.Wait();
    }
}

bool TFairLock::try_lock() {
    std::lock_guard guard(mutex_);
    if (held_) {
        return false;
    }
    held_ = true;
    return true;
}

void TFairLock::unlock() {
    TWaiter* next = nullptr;
    {
        std::lock_guard guard(mutex_);
        next = first_;
        if (next == nullptr) {
            held_ = false;
            return;
        }
        first_ = next->Next;
        if (first_ == nullptr) {
            last_ = nullptr;
        }
        --waiting_;
        next->Granted = true;
    }
    // Posted outside the mutex: a waiter that finds itself granted while giving up waits for this post
    // before it leaves, so the signal outlives the call.
    next->Turn.Post();
}

bool TFairLock::LockUnless(const std::function<bool()>& abandoned) {
    TWaiter waiter;
    if (TakeOrQueue(waiter)) {
        return true;
    }
    // Asked only after a step of waiting: most turns come sooner, and the question costs a system call.
    for (;;) {
        if (waiter.Turn.WaitUntil(std::chrono::steady_clock::now() + pollStep_)) {
            return true;
        }
        if (abandoned()) {
            {
                std::lock_guard guard(mutex_);
                if (!waiter.Granted) {
                    TWaiter** link = &first_;
                    TWaiter* previous = nullptr;
                    while (*link != &waiter) {
                        previous = *link;
                        link = &(*link)->Next;
                    }
                    *link = waiter.Next;
                    if (last_ == &waiter) {
                        last_ = previous;
                    }
                    --waiting_;
                    return false;
                }
            }
            // The turn came meanwhile: take the hand-over, then pass the lock on to the next in line.
            waiter.Turn.Wait();
            unlock();
            return false;
        }
    }
}

int TFairLock::WaitingCount() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}
