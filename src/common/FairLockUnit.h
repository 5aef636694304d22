#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

// A fair lock: whoever asks first gets it first (a ticket is drawn on asking), so no run waits for one that
// asked after it. Usable with std::lock_guard and std::unique_lock.
class TFairLock {
public:
    TFairLock() = default;
    TFairLock(const TFairLock&) = delete;
    TFairLock& operator=(const TFairLock&) = delete;

    void lock();
    // Takes the lock only when nobody holds it and nobody waits for it.
    bool try_lock();
    void unlock();

    // Waits its turn like lock, but gives up its place, without the lock, as soon as Abandoned returns true
    // (checked every PollStep); returns whether the lock was taken.
    bool LockUnless(const std::function<bool()>& Abandoned);
    // How many callers wait for the lock now, the holder not counted.
    int WaitingCount() const;

    static constexpr std::chrono::milliseconds PollStep{20};

private:
    // Waits, with mutex_ held by `guard`, until the ticket's turn comes or `until` passes.
    bool AwaitTurn(std::unique_lock<std::mutex>& guard, uint64_t ticket,
                   std::chrono::steady_clock::time_point until);
    // Moves the turn to the next ticket still waiting and wakes its holder alone, so an unlock does not
    // wake every waiter to find that it is not its turn.
    void PassTurnLocked();

    mutable std::mutex mutex_;
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0; // the ticket whose holder owns the lock, or the next one to be called
    bool held_ = false;
    std::set<uint64_t> abandoned_;
    struct TSleeper {
        uint64_t Ticket;
        std::condition_variable Turn;
        TSleeper* Next;
    };
    TSleeper* sleepers_ = nullptr; // tickets asleep until their turn, on their own stacks
};
