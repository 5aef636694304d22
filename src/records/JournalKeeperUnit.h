#pragma once

#include "common/Platform.h"
#include "records/RecordJournalUnit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the store still owes, as the journal's keeper reads it: the queue of writes in order. Each call runs
// under the queue's own lock.
class TOwedWrites {
public:
    // The writes staged up to that number and not yet in the journal (always the queue's tail), with their
    // places in the queue; nullopt when they are in it already.
    struct TTail {
        std::vector<TJournalEntry> Entries;
        std::vector<int64_t> Orders;
    };
    virtual std::optional<TTail> Unjournaled(int64_t staged) = 0;
    // The tail is in the journal now (numbered as its entries say, 0 where the journal could not take it).
    virtual void Journaled(const TTail& tail) = 0;
    // Every entry in the journal that the store still owes, in order, handed to Renew, which numbers them
    // anew as a new journal holds them and returns whether it took them (else they are numbered 0). The
    // queue stays as it is meanwhile.
    virtual void RenumberOwed(const std::function<bool(std::vector<TJournalEntry>&)>& Renew) = 0;
    virtual size_t PendingCount() const = 0;

protected:
    ~TOwedWrites() = default;
};

// The record journal's file, looked after: opened at start-up with what an earlier run left, made anew
// under its name when it is deleted, moved or replaced while the server runs (with everything the store
// still owes written into it; a file that is no journal is moved aside, never deleted), and a reserve of
// disk space beside it (RecordJournal.reserve) given up the moment the disk has no room for a journal
// write, so that answered records still reach the disk, and made again once the disk has room. The rows
// the store refused are kept in memory too, so that a journal made anew keeps them.
//
// One thing at a time happens to the journal: whoever acts on it holds its turn, across the queue's
// bookkeeping too, so that a renewal never renumbers entries in between.
class TJournalKeeper {
public:
    // Holds the reserve first (a disk already full at start-up still has the last run's reserve for the
    // journal), then opens the journal; what cannot be done is said on the log and stderr.
    explicit TJournalKeeper(std::string fileName);
    TJournalKeeper(const TJournalKeeper&) = delete;
    TJournalKeeper& operator=(const TJournalKeeper&) = delete;

    const std::string FileName;

    // The turn on the journal; the methods below that take one run in it.
    using TTurn = std::unique_lock<std::mutex>;
    TTurn Turn() { return TTurn(mutex_); }

    // False when the journal could not be opened at creation (it said why): writes then live in memory only.
    bool Opened() const { return opened_; }
    // What an earlier run left for the store, oldest first (once).
    std::vector<TJournalEntry> TakeLeft(const TTurn&) { return std::move(left_); }
    // The refused rows, read from the journal and kept from now on; none when it could not be read (said).
    const std::vector<TRefusedWrite>& LoadRefused(const TTurn&);

    // Puts the staged writes up to that number in the journal, in one commit with every other write staged
    // by then, first making the journal anew when it was lost. Without it, each write is written in full
    // to the log and stderr, where it can still be found.
    void Journal(TOwedWrites& owed, int64_t staged);

    // The writer's regular look: a lost journal made anew, the reserve made again once the disk has room
    // (true then), the -wal file emptied once the full disk has nothing more to hold back.
    bool LookAfter(TOwedWrites& owed);
    // Whether LookAfter is due even with nothing pending.
    bool NeedsCare() const { return needsCare_; }

    // Moves a pending entry (0: one only in memory) to the refused rows; what happened, as the report
    // names the place. Raises EJournalError when a pending entry could not be moved: it then still waits.
    std::string MoveToRefused(const TTurn&, int64_t seq, const TRefusedWrite& refused);
    // Keeps the original of a record stored with "?" among the refused rows; where it is, for the report.
    std::string KeepOriginal(const TTurn&, int64_t seq, const TRefusedWrite& kept);
    // The store committed these: their refused earlier times of these rooms answer no more lookups, then
    // the entries leave the journal; false when there is no journal to tell. Raises EJournalError, after
    // which the caller tries again with the next batch.
    bool Release(const TTurn&, const std::vector<std::string>& rooms, const std::vector<int64_t>& seqs);

    // The reserve: room for well over 10,000 cards (each its issue record, its room time and its log lines)
    // while the disk is full.
    static constexpr uint64_t ReserveBytes = 32ull << 20;

private:
    // Makes the journal anew when its file was lost (or never opened) and writes into it every entry the
    // store still owes; empty when the journal can take writes, else why not.
    std::string EnsureJournal(const TTurn&, TOwedWrites& owed);
    // Opens the journal at its path; ours, when given, is the file that was lost, and whatever else lies at
    // the path is moved aside. With left, also reads what an earlier run left. Null with failure set.
    std::unique_ptr<TRecordJournal> OpenJournal(const std::optional<TFileIdentity>& ours,
                                                std::vector<TJournalEntry>* left, std::string& failure);
    // Moves the journal's file (or only its -wal file) aside under a name that tells why; empty, or the
    // failure.
    std::string MoveAside(const std::string& why, const std::string& said, bool walOnly);
    // Gives the reserve back to the disk for the journal; false when it was not held.
    bool UseReserve();
    void ReportFailure(const std::string& error, const std::vector<TJournalEntry>& entries);
    void UpdateNeedsCare() { needsCare_ = journal_ == nullptr || !reserve_->Held() || walToTruncate_; }

    std::mutex mutex_;
    std::unique_ptr<TRecordJournal> journal_;
    bool opened_ = false;
    std::vector<TJournalEntry> left_;
    std::vector<TRefusedWrite> refused_;
    int64_t lastSeq_ = 0; // of the journals before this one
    std::unique_ptr<TSpaceReserve> reserve_;
    bool reserveInUse_ = false;  // given up to a full disk, not yet made again
    bool walToTruncate_ = false; // the disk was full: the -wal file is emptied once all is stored
    std::chrono::steady_clock::time_point reserveReportedAt_{};
    std::chrono::steady_clock::time_point failureLoggedAt_{};
    size_t failures_ = 0;
    // Read by the writer without the turn.
    std::atomic<bool> needsCare_{false};
};
