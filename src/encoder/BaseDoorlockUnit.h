#pragma once

#include "common/DateTimeUnit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

// The abstract card-encoder driver. Every operation has a base behaviour, so a descendant overrides only
// what its encoder supports and the base class stands in for a system without an encoder.
class TBaseDoorlock {
public:
    TBaseDoorlock() = default;
    TBaseDoorlock(const TBaseDoorlock&) = delete;
    TBaseDoorlock& operator=(const TBaseDoorlock&) = delete;
    virtual ~TBaseDoorlock() = default;

    virtual void ShowOptionDialog() {}
    virtual bool OpenPort() { return false; }
    virtual void Beep() {}
    virtual bool ClosePort() { return false; }
    // Texts are UTF-8 here; a driver converts them to what its encoder takes.
    virtual bool IssueCard(const std::string& RegisterId, const std::string& BuildingCode,
                           const std::string& FloorCode, const std::string& RoomCode,
                           const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                           TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo);
    virtual bool ReadCard(int64_t& CardNo);
    virtual bool EraseCard() { return false; }
};

// The current driver; set before the main window is created.
extern TBaseDoorlock* Doorlock;

// A fair lock: whoever asks first gets it first (a ticket is drawn on asking), so no run waits for one that
// asked after it. Usable with std::lock_guard and std::unique_lock.
class TEncoderLock {
public:
    TEncoderLock() = default;
    TEncoderLock(const TEncoderLock&) = delete;
    TEncoderLock& operator=(const TEncoderLock&) = delete;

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

// The encoder serves one operation at a time, in the order they asked: every run that uses it (a request's
// dispatch, a test-dialog button, the authorization-card read) holds this lock for its whole run. Shutdown
// takes it too before it frees the driver, so a run that gets it afterwards finds no driver. A request
// waits for it with LockUnless, so that one still waiting when the listener stops gives up its turn and
// never reaches the encoder.
TEncoderLock& EncoderLock();
