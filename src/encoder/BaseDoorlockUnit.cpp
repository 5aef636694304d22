#include "encoder/BaseDoorlockUnit.h"

TBaseDoorlock* Doorlock = nullptr;

bool TBaseDoorlock::IssueCard(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                              int64_t&) {
    return false;
}

bool TBaseDoorlock::ReadCard(int64_t&) {
    return false;
}

void TEncoderLock::lock() {
    std::unique_lock guard(mutex_);
    const uint64_t ticket = nextTicket_++;
    turn_.wait(guard, [&] { return !held_ && serving_ == ticket; });
    held_ = true;
}

bool TEncoderLock::try_lock() {
    std::lock_guard guard(mutex_);
    if (held_ || serving_ != nextTicket_) {
        return false;
    }
    ++nextTicket_;
    held_ = true;
    return true;
}

void TEncoderLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
        ++serving_;
        AdvanceLocked();
    }
    turn_.notify_all();
}

bool TEncoderLock::LockUnless(const std::function<bool()>& Abandoned) {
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
                AdvanceLocked();
                guard.unlock();
                turn_.notify_all();
            } else {
                abandoned_.insert(ticket);
            }
            return false;
        }
        turn_.wait_for(guard, PollStep, [&] { return !held_ && serving_ == ticket; });
    }
}

int TEncoderLock::WaitingCount() const {
    std::lock_guard guard(mutex_);
    const uint64_t queued = nextTicket_ - serving_ - (held_ ? 1 : 0);
    return static_cast<int>(queued - abandoned_.size());
}

void TEncoderLock::AdvanceLocked() {
    // Tickets given up while waiting are skipped, so the turn goes to someone still there.
    for (auto it = abandoned_.find(serving_); it != abandoned_.end(); it = abandoned_.find(serving_)) {
        abandoned_.erase(it);
        ++serving_;
    }
}

TEncoderLock& EncoderLock() {
    static TEncoderLock lock;
    return lock;
}
