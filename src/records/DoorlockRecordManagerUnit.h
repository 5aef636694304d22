#pragma once

#include "records/DoorlockStoreUnit.h"
#include "records/RecordJournalUnit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The door-lock record store: room check-in times and issue records.
//
// Writes are durable before they return: each is appended to the record journal (RecordJournal.db beside
// the store's file), and one writer thread hands the journal's entries to the database in order and removes
// them once committed. A store that is slow, locked or down therefore never holds up a caller; its entries
// wait in the journal, across restarts too, and reach the database once it is back. A lookup reads the
// journal's newest time for the room first, then the database, within a bound of its own. Failures are
// logged and never reach the caller.
//
// The journal is looked after as well: a journal deleted, moved or replaced while the server runs is made
// anew under its name, with everything the store still owes written into it; a file that is no journal is
// moved aside, never deleted. A reserve of disk space beside it (RecordJournal.reserve) is given up the
// moment the disk has no room for a journal write, so that answered records still reach the disk, and is
// made again once the disk has room.
class TDoorlockRecordManager {
public:
    // Client.mdb (SQLite) at FileName.
    explicit TDoorlockRecordManager(std::string fileName);
    // Another engine, e.g. a server database shared by several front desks.
    TDoorlockRecordManager(std::string fileName, std::unique_ptr<TDoorlockStore> store);
    // Gives the writer up to ShutdownWait to hand on what is pending; the rest stays in the journal.
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // The start-up step: opens the database and the journal, and starts the writer with what the journal
    // still holds from an earlier run. A failure's message goes to the log and nothing else.
    void Open();

    // How a lookup treats a database that failed to answer one a moment ago.
    enum class TLookupRetry {
        // Leaves it alone for a while (LookupRetryInterval, doubled up to MaxLookupRetryInterval), so that
        // a database that does not answer costs the wait once, not at every lookup.
        AfterPause,
        // Asks it again at once: a copy card, for which the operator waits and which fails without the
        // room's time, so the first copy card after the database is back is served.
        AtOnce,
    };

    // The room's time from the journal, else the database; 0 when neither has one or the lookup fails.
    TDateTime GetLastCheckInTime(const std::string& RoomNo);
    TRoomTimeLookup LookUpLastCheckInTime(const std::string& RoomNo,
                                          TLookupRetry retry = TLookupRetry::AfterPause);

    void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string& GuestName, TDateTime OpratingTime);
    // Several writes (those of one card) journaled in one commit, in this order; returns the number to
    // wait for with WaitUntilWritten (0 when there was nothing to write).
    // RoomIsNew: the caller's lookup found no time for the room of its room entry. "新建房间<RoomNo>" is
    // then logged at once, among the caller's own entries, unless an earlier entry for the room still
    // waits; otherwise the writer logs it when it enters a room.
    int64_t Write(std::vector<TJournalEntry> entries, bool RoomIsNew = false);
    // Write in two halves, so that the disk's wait can leave the encoder's turn: Stage puts the writes in
    // order at once (lookups find them from then on) and returns their number; WaitUntilJournaled returns
    // once they are on disk. Whoever waits first appends everything staged so far in one commit, so
    // cards issued back to back share one sync.
    int64_t Stage(std::vector<TJournalEntry> entries, bool RoomIsNew = false);
    void WaitUntilJournaled(int64_t staged);
    // Waits until the writes up to that number have reached the database, the database is known to be
    // away, or the time is up; true when they have.
    bool WaitUntilWritten(int64_t written, std::chrono::milliseconds limit);
    // How staged writes finish, once the encoder is free: on disk, and with a database other desks share
    // also in it (up to AnswerWait), so that they see the room's time at once.
    void WaitUntilDurable(int64_t staged) {
        WaitUntilJournaled(staged);
        if (staged != 0 && SharedWithOtherDesks()) {
            WaitUntilWritten(staged, AnswerWait);
        }
    }
    bool SharedWithOtherDesks() const { return store_->SharedWithOtherDesks(); }
    // False when the journal could not be opened at creation (it said why): writes then live in memory only.
    bool JournalOpened() const { return journalOpened_; }

    // Waits until the writer has handed every pending entry to the database, or the database has failed,
    // or the time is up; true when nothing is pending.
    bool WaitUntilStored(std::chrono::milliseconds limit);
    // How many entries wait for the database.
    size_t PendingCount() const;

    const std::string FileName;
    const std::string JournalFileName;

    // Bounds: a lookup's wait for the database, and how long lookups then leave a database that did not
    // answer alone (doubled up to MaxLookupRetryInterval); the writer's wait for each statement (the
    // engine's own bound: SqliteBusyTimeoutMs, or the server's statement timeout and its grace); the first
    // retry of a database that failed (doubled up to MaxRetryInterval); the writer's last chance at shutdown.
    static constexpr std::chrono::milliseconds LookupWait{1000};
    static constexpr std::chrono::milliseconds LookupRetryInterval{2000};
    static constexpr std::chrono::milliseconds MaxLookupRetryInterval{30000};
    static constexpr std::chrono::milliseconds WriterWait = TDoorlockStore::OwnWaitLimit;
    static constexpr std::chrono::milliseconds RetryInterval{500};
    static constexpr std::chrono::milliseconds MaxRetryInterval{8000};
    static constexpr std::chrono::milliseconds ShutdownWait{3000};
    // How long an answer waits for its card's writes to reach a database shared with other desks that is
    // there, so that they see the room's time at once; the encoder is free meanwhile.
    static constexpr std::chrono::milliseconds AnswerWait{500};
    static constexpr size_t MaxBatch = 256;
    // How often the writer looks at the journal's files and the disk's room while entries wait or the
    // reserve is not held.
    static constexpr std::chrono::milliseconds JournalCheckInterval{1000};
    // The reserve: room for well over 10,000 cards (each its issue record, its room time and its log lines)
    // while the disk is full.
    static constexpr uint64_t ReserveBytes = 32ull << 20;

private:
    struct TPending {
        TJournalEntry Entry;
        // Its commit may have happened without being confirmed: a record is looked for before it is
        // written again.
        bool Uncertain = false;
        // In the order of journaling, so a committed older room time never hides a newer one.
        int64_t Order = 0;
        // In the journal (or reported where the journal could not take it): the writer may hand it on.
        bool Appended = true;
        // Its room was named new in the log when it was staged: the writer logs only what fails.
        bool Announced = false;
        // An issue record whose text the database could not hold in full goes on with "?" for those
        // characters; this is the record as it came, and why.
        std::optional<TIssueCardRecord> Original;
        std::string Substitution;
    };

    void QueueLocked(TJournalEntry entry, bool uncertain, bool appended = true, bool announced = false);
    void WriterLoop();
    // One round: the next batch handed to the database; false when the database failed.
    bool WriteBatch();
    std::optional<std::string> ApplyLocked(const TPending& pending);
    // The queue's first entry, which the database turned down for its own content, moved to the journal's
    // refused rows and reported; a room time among them still answers the room's lookups.
    void MoveFrontToRefused(const TPending& pending, const std::string& reason);
    // The originals of records stored with "?" for characters the database cannot hold, kept beside them.
    void KeepOriginals(const std::vector<TPending>& batch);
    static void EnsureOpen(TDoorlockStore& store);
    void MarkDown(const std::string& reason);
    // justWritten: entries this round handed on, no longer in the queue.
    void MarkUp(size_t justWritten = 0);
    void ReportJournalFailure(const std::string& error, const std::vector<TJournalEntry>& entries);

    // These run under appendMutex_. Makes the journal anew when its file was lost (or never opened) and
    // writes into it every entry the store still owes; empty when the journal can take writes, else why not.
    std::string EnsureJournalLocked();
    // Opens the journal at its path; ours, when given, is the file that was lost, and whatever else lies at
    // the path is moved aside. With left, also reads what an earlier run left. Null with failure set.
    std::unique_ptr<TRecordJournal> OpenJournalLocked(const std::optional<TFileIdentity>& ours,
                                                      std::vector<TJournalEntry>* left, std::string& failure);
    // Moves the journal's file (or only its -wal file) aside under a name that tells why; empty, or the
    // failure.
    std::string MoveJournalAsideLocked(const std::string& why, const std::string& said, bool walOnly);
    // Gives the reserve back to the disk for the journal; false when it was not held.
    bool UseReserveLocked();
    // The writer's look at the journal and the disk (takes appendMutex_).
    void LookAfterJournal();

    // The writer's connection to the database and every call on it.
    std::mutex storeMutex_;
    std::unique_ptr<TDoorlockStore> store_;
    // The lookups' own connection, so that a lookup never waits behind a write.
    std::mutex readerMutex_;
    std::unique_ptr<TDoorlockStore> reader_;

    bool journalOpened_ = false;
    // One append at a time, of the queue's tail in its order, so the journal keeps the queue's order; also
    // guards the journal, its reserve and their state below.
    std::mutex appendMutex_;
    std::unique_ptr<TRecordJournal> journal_;
    // The journal's refused rows, also in memory, so that a journal made anew keeps them too.
    std::vector<TRefusedWrite> refusedKept_;
    int64_t journalLastSeq_ = 0; // of the journals before this one
    std::unique_ptr<TSpaceReserve> reserve_;
    bool reserveInUse_ = false;  // given up to a full disk, not yet made again
    bool walToTruncate_ = false; // the disk was full: the journal's -wal file is emptied once all is stored
    std::chrono::steady_clock::time_point reserveReportedAt_{};
    // Whether the writer is to look after the journal even with nothing pending (appendMutex_ or the writer).
    std::atomic<bool> journalNeedsCare_{false};

    // The queue, the journal's newest room times and the writer's state.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<TPending> queue_;
    struct TRoomTime {
        int64_t Order;
        TDateTime Time;
    };
    std::map<std::string, TRoomTime> pendingRoomTimes_;
    int64_t order_ = 0;
    int64_t appendedThrough_ = 0;    // every staged entry up to this number is in the journal
    std::vector<int64_t> unremoved_; // committed, but the journal could not drop them yet (writer only)
    // Rooms whose refused time is in the journal and still answers lookups, and those whose refused time a
    // later stored time has replaced that the journal could not yet be told of (both writer only).
    std::set<std::string> refusedRooms_;
    std::vector<std::string> unreleasedRooms_;
    size_t nextBatchLimit_ = MaxBatch; // writer only
    bool down_ = false;
    std::string downReason_;
    std::chrono::steady_clock::time_point retryAt_{};
    std::chrono::milliseconds retryInterval_ = RetryInterval;
    // Until then lookups do not ask a database that failed to answer one.
    std::chrono::steady_clock::time_point lookupRetryAt_{};
    std::chrono::milliseconds lookupRetryInterval_ = LookupRetryInterval;
    std::string lookupFailure_;
    bool busy_ = false; // the writer is inside a round
    bool stopping_ = false;
    std::chrono::steady_clock::time_point giveUpAt_{};
    std::chrono::steady_clock::time_point journalFailureLoggedAt_{};
    std::chrono::steady_clock::time_point nextJournalLook_{}; // writer only
    size_t journalFailures_ = 0;
    std::thread writer_;
};

extern TDoorlockRecordManager* DoorlockRecordManager;

// An issue record in a form from which it can be entered by hand.
std::string IssueCardRecordText(const TIssueCardRecord& record);
