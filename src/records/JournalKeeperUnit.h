#pragma once

#include "common/Platform.h"
#include "common/ResultUnit.h"
#include "records/LogFileUnit.h"
#include "records/RecordJournalUnit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The record journal's file, looked after: opened at start-up with what an earlier run left, made anew
// under its name when it is deleted, moved or replaced while the server runs (with everything the store
// still owes written into it; a file that is no journal is moved aside, never deleted), and a reserve of
// disk space beside it (RecordJournal.reserve) given up the moment the disk has no room for a journal
// write, so that answered records still reach the disk, and made again once the disk has room. The rows
// the store refused are kept in memory too, so that a journal made anew keeps them.
//
// The keeper knows nothing of the queue of writes: its user, the record writer, hands it what it needs. One
// thing at a time happens to the journal: whoever acts on it holds its turn, across the queue's bookkeeping
// too, so that a renewal never renumbers entries in between.
class TJournalKeeper {
public:
    // Holds the reserve first (a disk already full at start-up still has the last run's reserve for the
    // journal), then opens the journal; what cannot be done is said on the log and stderr.
    TJournalKeeper(std::string fileName, TLog log);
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

    // A journal made anew, in three steps: Begin (due when the file was lost or never opened) opens the new
    // file, moving aside whatever else lies at the path; Fill, under the queue's lock, puts in it every
    // entry the store still owes, numbering them anew (false, with nothing numbered, when it cannot); End
    // puts it in use and says so (each only for a renewal that is due). End returns why the journal cannot
    // take writes, if it cannot.
    struct TRenewal {
        bool Due = false;
        std::string Lost; // what became of the lost file, as a log text follows its name
        std::unique_ptr<TRecordJournal> Fresh;
        std::string Failure;
        std::vector<TJournalEntry> Owed; // as they were before Fill numbered them
    };
    TRenewal BeginRenewal(const TTurn&);
    bool FillRenewal(const TTurn&, TRenewal& renewal, std::vector<TJournalEntry>& owed);
    TOutcome EndRenewal(const TTurn&, TRenewal& renewal);

    // Appends the entries in one commit, giving the disk's reserve up when the disk is full. Where it
    // cannot (or there is no journal, as renewed says why), each entry is written in full to the log and
    // stderr, where it can still be found, and the entries keep the number 0.
    void Append(const TTurn&, std::vector<TJournalEntry>& entries, TOutcome renewed);

    // The regular look at the disk: the reserve made again once the disk has room (true then), the -wal
    // file emptied once the full disk has nothing more to hold back (pending: what the store still owes).
    bool LookAfterSpace(const TTurn&, size_t pending);
    // Whether a look (a renewal, then LookAfterSpace) is due even with nothing pending.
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
    const TLog log_;

    // Opens the journal at its path (never null), or says why it cannot; ours, when given, is the file that
    // was lost, and whatever else lies at the path is moved aside. With left, also reads what an earlier run
    // left.
    TResult<std::unique_ptr<TRecordJournal>> OpenJournal(const std::optional<TFileIdentity>& ours,
                                                         std::vector<TJournalEntry>* left);
    // Moves the journal's file (or only its -wal file) aside under a name that tells why.
    TOutcome MoveAside(const std::string& why, const std::string& said, bool walOnly);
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
