#pragma once

#include "records/DoorlockStoreUnit.h"
#include "records/JournalKeeperUnit.h"
#include "records/RoomTimeReaderUnit.h"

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

// The writes the store still owes, in the order they were staged, and the one thread that hands them to
// the database: in batches, each in one transaction, removed from the journal once committed. A database
// that fails is retried after a pause (doubled up to MaxRetryInterval) and said once per reason; a row the
// database refuses for its own content goes to the journal's refused rows, the rows before it first.
class TRecordWriter {
public:
    // Queues what the journal kept from an earlier run, then starts the thread.
    TRecordWriter(std::unique_ptr<TDoorlockStore> store, TJournalKeeper& journal, TRoomTimeReader& reader,
                  TLog log);
    // Gives the thread up to ShutdownWait to hand on what is pending; the rest stays in the journal.
    ~TRecordWriter();
    TRecordWriter(const TRecordWriter&) = delete;
    TRecordWriter& operator=(const TRecordWriter&) = delete;

    // Opens the database; a failure goes to the log, and the thread retries.
    void OpenStore();
    bool SharedWithOtherDesks() const { return store_->SharedWithOtherDesks(); }

    // Puts the writes in order at once and returns their number (0 when there was nothing to write). A
    // room's newest time is what its lookups find from then on until it is stored. "新建房间<RoomNo>" is
    // logged by the thread once the room's row is in the database, and only then.
    int64_t Stage(std::vector<TJournalEntry> entries);
    // The newest time staged for the room and not yet stored (or refused and still answering).
    std::optional<TDateTime> NewestRoomTime(const std::string& RoomNo) const;

    // Waits until the writes up to that number have reached the database, the database is known to be
    // away, or the time is up; true when they have.
    bool WaitUntilWritten(int64_t written, std::chrono::milliseconds limit);
    // Waits until every pending write is in the database, or the database has failed, or the time is up;
    // true when nothing is pending.
    bool WaitUntilStored(std::chrono::milliseconds limit);
    size_t PendingCount() const;

    // Puts the writes staged up to that number in the journal, in one commit with every other write staged
    // by then (first making the journal anew when it was lost); returns once they are on disk. Without a
    // journal each is written in full to the log and stderr, where it can still be found.
    void Journal(int64_t staged);

    // Bounds: the wait for each statement (the engine's own bound: SqliteBusyTimeoutMs, or the server's
    // statement timeout and its grace); the first retry of a database that failed (doubled up to
    // MaxRetryInterval); the last chance at shutdown; how often the journal is looked after while entries
    // wait or the reserve is not held.
    static constexpr std::chrono::milliseconds WriterWait = TDoorlockStore::OwnWaitLimit;
    static constexpr std::chrono::milliseconds RetryInterval{500};
    static constexpr std::chrono::milliseconds MaxRetryInterval{8000};
    static constexpr std::chrono::milliseconds ShutdownWait{3000};
    static constexpr std::chrono::milliseconds JournalCheckInterval{1000};
    static constexpr size_t MaxBatch = 256;

private:
    const TLog log_;

    struct TPending {
        TJournalEntry Entry;
        // Its commit may have happened without being confirmed: a record is looked for before it is
        // written again.
        bool Uncertain = false;
        // In the order of staging, so a committed older room time never hides a newer one.
        int64_t Order = 0;
        // In the journal (or reported where the journal could not take it): the thread may hand it on.
        bool Appended = true;
        // An issue record whose text the database could not hold in full goes on with "?" for those
        // characters; this is the record as it came, and why.
        std::optional<TIssueCardRecord> Original;
        std::string Substitution;
    };

    // The writes staged up to that number and not yet in the journal (always the queue's tail), with their
    // places in the queue; nullopt when they are in it already.
    struct TTail {
        std::vector<TJournalEntry> Entries;
        std::vector<int64_t> Orders;
    };
    std::optional<TTail> Unjournaled(int64_t staged);
    // The tail is in the journal now, numbered as its entries say (0 where the journal could not take it).
    void Journaled(const TTail& tail);
    // A lost journal made anew with every entry the store still owes; or why the journal cannot take writes.
    TOutcome EnsureJournal(const TJournalKeeper::TTurn& turn);
    void QueueLocked(TJournalEntry entry, bool uncertain, bool appended = true);
    void Loop();
    // One round: the next batch handed to the database; false when the database failed.
    bool WriteBatch();
    // What the database made of a batch: committed (RefusedAt is its size) with the log lines of the rooms
    // it entered, or the row it refused, why, and that row with "?" where only its characters were the cause.
    struct TBatchOutcome {
        size_t RefusedAt = 0;
        std::string Refusal;
        std::optional<TIssueCardRecord> Substitute;
        std::vector<std::string> Lines;
    };
    // The queue's ready front, up to the limit the last round left (then MaxBatch again).
    std::vector<TPending> TakeBatch();
    // The batch in one transaction; a database that is away is thrown, its commit made uncertain first.
    TBatchOutcome CommitBatch(const std::vector<TPending>& batch);
    // The queue's first entries, whose commit may have happened unconfirmed: each is looked for before it is
    // written again.
    void MarkUncertain(size_t count);
    // The record with "?" for what the database cannot hold; nullopt for a room, a record that has its "?"
    // already, or one the database could hold in full.
    std::optional<TIssueCardRecord> HoldableRecord(const TPending& pending);
    // A refused row: the rows before it go alone first, a record with "?" goes next alone, or the row is
    // moved to the journal's refused rows.
    void AfterRefusal(const std::vector<TPending>& batch, TBatchOutcome& outcome);
    // The queue's first record goes on as held, its original and the reason kept beside it.
    void SubstituteFront(TIssueCardRecord held, const std::string& reason);
    // A committed batch: its lines logged, its entries out of the queue, then out of the journal.
    void ReleaseCommitted(std::vector<TPending> batch, const std::vector<std::string>& lines);
    // The batch's entries out of the queue, with the numbers the journal drops and the rooms it releases.
    void PopCommitted(std::vector<TPending>& batch, std::vector<int64_t>& seqs,
                      std::vector<std::string>& released);
    // The log line of a room entered that nobody named yet, if any.
    std::optional<std::string> Apply(const TPending& pending);
    // The queue's first entry, which the database turned down for its own content, moved to the journal's
    // refused rows and reported; a room time among them still answers the room's lookups.
    void MoveFrontToRefused(const TPending& pending, const std::string& reason);
    // The originals of records stored with "?" for characters the database cannot hold, kept beside them.
    void KeepOriginals(const TJournalKeeper::TTurn& turn, const std::vector<TPending>& batch);
    void MarkDown(const std::string& reason);
    void MarkUp();
    void LookAfterJournal();

    TJournalKeeper& journal_;
    TRoomTimeReader& reader_;
    // The thread's connection to the database and every call on it.
    std::mutex storeMutex_;
    std::unique_ptr<TDoorlockStore> store_;

    // The queue, its newest room times and the thread's state.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<TPending> queue_;
    struct TRoomTime {
        int64_t Order;
        TDateTime Time;
    };
    std::map<std::string, TRoomTime> pendingRoomTimes_;
    // Its size, stored after each change, so that a lookup while none is held takes no lock.
    std::atomic<size_t> roomTimesHeld_{0};
    int64_t order_ = 0;
    int64_t appendedThrough_ = 0; // every staged entry up to this number is in the journal
    bool down_ = false;
    std::string downReason_;
    std::chrono::steady_clock::time_point retryAt_{};
    std::chrono::milliseconds retryInterval_ = RetryInterval;
    bool busy_ = false; // the thread is inside a round
    bool stopping_ = false;
    std::chrono::steady_clock::time_point giveUpAt_{};

    // The thread's own.
    std::vector<int64_t> unremoved_; // committed, but the journal could not drop them yet
    // Rooms whose refused time is in the journal and still answers lookups, and those whose refused time a
    // later stored time has replaced that the journal could not yet be told of.
    std::set<std::string> refusedRooms_;
    std::vector<std::string> unreleasedRooms_;
    size_t nextBatchLimit_ = MaxBatch;
    std::chrono::steady_clock::time_point nextJournalLook_{};

    std::thread thread_;
};
