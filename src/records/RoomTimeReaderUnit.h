#pragma once

#include "records/DoorlockStoreUnit.h"
#include "records/LogFileUnit.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

// What a room lookup found.
struct TRoomTimeLookup {
    enum class TState {
        Found,
        // The store answered and holds no time for the room (no row, or an empty column).
        NoTime,
        // Neither the journal nor the store could say: the store is unreachable, locked or not answering.
        Unknown,
    };
    TState State = TState::NoTime;
    TDateTime Time = 0;
    // For Unknown: why, as the store said it.
    std::string Reason;
};

// How a lookup treats a database that failed to answer one a moment ago.
enum class TLookupRetry {
    // Leaves it alone for a while (LookupRetryInterval, doubled up to MaxLookupRetryInterval), so that a
    // database that does not answer costs the wait once, not at every lookup.
    AfterPause,
    // Asks it again at once: a copy card, for which the operator waits and which fails without the room's
    // time, so the first copy card after the database is back is served.
    AtOnce,
};

// The room-time lookups' own connection to the database, so that a lookup never waits behind a write,
// each within a bound of its own.
class TRoomTimeReader {
public:
    TRoomTimeReader(std::unique_ptr<TDoorlockStore> connection, TLog log);
    TRoomTimeReader(const TRoomTimeReader&) = delete;
    TRoomTimeReader& operator=(const TRoomTimeReader&) = delete;

    // Failures are said by the writer's connection already; the first lookup tries again.
    void Open();
    void Close();

    // The room's time as the database holds it; Unknown, logged, when it does not answer.
    TRoomTimeLookup LookUp(const std::string& RoomNo, TLookupRetry retry);
    // The database answered the writer: lookups may ask it again at once.
    void StoreAnswered();

    // A lookup's wait for the database, and how long lookups then leave a database that did not answer
    // alone (doubled up to MaxLookupRetryInterval).
    static constexpr std::chrono::milliseconds LookupWait{1000};
    static constexpr std::chrono::milliseconds LookupRetryInterval{2000};
    static constexpr std::chrono::milliseconds MaxLookupRetryInterval{30000};

private:
    const TLog log_;
    std::mutex connectionMutex_;
    std::unique_ptr<TDoorlockStore> connection_;
    // Until then lookups do not ask a database that failed to answer one. paused_ says whether there is a
    // pause to look at, so that a database that answers costs its lookups no lock for it.
    std::atomic<bool> paused_{false};
    std::mutex pauseMutex_;
    std::chrono::steady_clock::time_point retryAt_{};
    std::chrono::milliseconds retryInterval_ = LookupRetryInterval;
    std::string failure_;
};

// Opens a connection that is not open; one that opened but lacks a table is kept (each statement says what
// it misses) and the reason logged. Raises EDatabaseError when it cannot be opened.
void EnsureStoreOpen(TDoorlockStore& store, const TLog& log);
