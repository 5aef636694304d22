#include "common/FairLockUnit.h"

void TFairLock::lock() {
    std::unique_lock guard(mutex_);
    const uint64_t ticket = nextTicket_++;
    AwaitTurn(guard, ticket, std::chrono::steady_clock::time_point::max());
    held_ = true;
}

bool TFairLock::try_lock() {
    std::lock_guard guard(mutex_);
    if (held_ || serving_ != nextTicket_) {
        return false;
    }
    ++nextTicket_;
    held_ = true;
    return true;
}

void TFairLock::unlock() {
    std::lock_guard guard(mutex_);
    held_ = false;
    ++serving_;
    PassTurnLocked();
}

bool TFairLock::LockUnless(const std::function<bool()>& Abandoned) {
    std::unique_lock guard(mutex_);
    const uint64_t ticket = nextTicket_++;
    for (;;) {
        if (!held_ && serving_ == ticket) {
            held_ = true;
            return true;
        }
        guard.unlock();
        const bool abandoned = Abandoned();
        guard.lock();
        if (abandoned) {
            if (!held_ && serving_ == ticket) {
                // Its turn came meanwhile: pass it on to the next in line.
                ++serving_;
                PassTurnLocked();
            } else {
                abandoned_.insert(ticket);
            }
            return false;
        }
        AwaitTurn(guard, ticket, std::chrono::steady_clock::now() + PollStep);
    }
}

int TFairLock::WaitingCount() const {
    std::lock_guard guard(mutex_);
    const uint64_t queued = nextTicket_ - serving_ - (held_ ? 1 : 0);
    return static_cast<int>(queued - abandoned_.size());
}

bool TFairLock::AwaitTurn(std::unique_lock<std::mutex>& guard, uint64_t ticket,
                          std::chrono::steady_clock::time_point until) {
    const auto myTurn = [&] { return !held_ && serving_ == ticket; };
    if (myTurn()) {
        return true;
    }
    TSleeper sleeper{ticket, {}, sleepers_};
    sleepers_ = &sleeper;
    if (until == std::chrono::steady_clock::time_point::max()) {
        sleeper.Turn.wait(guard, myTurn);
    } else {
        sleeper.Turn.wait_until(guard, until, myTurn);
    }
    TSleeper** link = &sleepers_;
    while (*link != &sleeper) {
        link = &(*link)->Next;
    }
    *link = sleeper.Next;
    return myTurn();
}

void TFairLock::PassTurnLocked() {
    // Tickets given up while waiting are skipped, so the turn goes to someone still there.
    for (auto it = abandoned_.find(serving_); it != abandoned_.end(); it = abandoned_.find(serving_)) {
        abandoned_.erase(it);
        ++serving_;
    }
    // Notified under the mutex: a sleeper whose wait times out cannot leave, and take its variable with it,
    // before this call is done.
    if (held_) {
        return;
    }
    for (TSleeper* sleeper = sleepers_; sleeper != nullptr; sleeper = sleeper->Next) {
        if (sleeper->Ticket == serving_) {
            sleeper->Turn.notify_one();
            return;
        }
    }
}
