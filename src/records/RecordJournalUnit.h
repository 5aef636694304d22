#pragma once

#include "common/Platform.h"
#include "records/DoorlockStoreUnit.h"
#include "records/SqliteUnit.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One write the record store still owes: a room's time or an issue record.
struct TJournalEntry {
    enum class TKind {
        // Set the room's time; enter the room when no row changes.
        UpdateRoom,
        // Enter the room with its time (a copy card for a room with no stored time).
        AddRoom,
        IssueCardRecord,
    };

    // The journal's number for the entry, in the order of appending; 0 when the journal could not take it.
    int64_t Seq = 0;
    TKind Kind = TKind::UpdateRoom;
    // For room entries RoomNo and LastCheckInTime; for an issue record the whole row.
    TIssueCardRecord Record;

    bool IsRoom() const { return Kind != TKind::IssueCardRecord; }

    // An UpdateRoom or AddRoom entry.
    static TJournalEntry Room(TKind kind, const std::string& roomNo, TDateTime lastCheckInTime) {
        TJournalEntry entry;
        entry.Kind = kind;
        entry.Record.RoomNo = roomNo;
        entry.Record.LastCheckInTime = lastCheckInTime;
        return entry;
    }
    // An IssueCardRecord entry.
    static TJournalEntry IssueCard(TIssueCardRecord record) {
        TJournalEntry entry;
        entry.Kind = TKind::IssueCardRecord;
        entry.Record = std::move(record);
        return entry;
    }
};

// An issue record in a form from which it can be entered by hand.
std::string IssueCardRecordText(const TIssueCardRecord& record);
// An entry as the log tells of one that is not (yet) where it belongs.
std::string JournalEntryText(const TJournalEntry& entry);

// A write that the store turned down for its own content, kept in the journal's table of refused rows
// (T_RefusedWrite) with the database's reason, so that it is never thrown away.
struct TRefusedWrite {
    // Seq is the number of the refused row; Record the row as it was answered.
    TJournalEntry Entry;
    TDateTime RefusedAt = 0;
    std::string Reason;
    // The store took the row with "?" for the characters it cannot hold; this is the row as it came.
    bool Substituted = false;
    // A room time that the room's lookups still find, until a later time of the room reaches the store.
    bool AnswersLookups = false;
};

// The journal's tables, for the programs that read the file: its pending writes and its refused ones.
inline constexpr std::string_view PendingWriteTable = "T_PendingWrite";
inline constexpr std::string_view RefusedWriteTable = "T_RefusedWrite";
// The columns of an entry in the order both tables hold them: "Kind, RoomNo, ..., OpratingTime".
std::string JournalEntryColumns();
// A query that finds one row when the file has that table.
std::string JournalTableExistsSql(std::string_view table);

// The journal's refused rows, oldest first, through a connection of the caller's (the server's, or a
// reader's read-only one); none when the journal has no such table yet. Raises EJournalError.
std::vector<TRefusedWrite> ReadRefusedWrites(sqlite3* db, const std::string& fileName);

// A failure of the journal file itself (disk full, folder not writable, a damaged file).
class EJournalError : public std::runtime_error {
public:
    enum class TKind {
        Other,
        // The file's content is no journal (not a database, damaged, another table): it can only be moved
        // aside.
        Unreadable,
        // A symbolic link or something else than a regular file lies at the path.
        NotAFile,
        // The disk has no room for the write.
        NoSpace,
    };
    explicit EJournalError(const std::string& message, TKind kind = TKind::Other)
        : std::runtime_error(message), Kind(kind) {}
    const TKind Kind;
};

// The durable list of store writes not yet committed by the record store (an outbox): an SQLite file in
// WAL mode, synced at every commit, beside Client.mdb. Entries are appended before a request is answered
// and removed once the store has committed them, so none is lost to a kill, a power cut or a store that
// is away. The file is held with an exclusive flock while open, so a second server on the same folder
// cannot hand the same entries to the store twice; readers open it read-only and never block the server.
//
// The path may lose the file while it is open (deleted, moved, replaced, its -wal file removed): writes would
// then go to a file nobody finds again. A watch on the folder tells of that, and Lost says so.
class TRecordJournal {
public:
    // Opens the file, creating it (mode 0640) and its table when missing; never through a symbolic link.
    // Raises EJournalError.
    explicit TRecordJournal(std::string fileName);
    // Closes the file; when the path holds no longer its files, without touching what the path holds now.
    ~TRecordJournal();
    TRecordJournal(const TRecordJournal&) = delete;
    TRecordJournal& operator=(const TRecordJournal&) = delete;

    // Every entry still in the file, oldest first.
    std::vector<TJournalEntry> Load();

    // Appends the entries in one commit that reaches the disk before it returns, and sets their Seq.
    // Raises EJournalError, after which none of them is in the file.
    void Append(std::vector<TJournalEntry>& entries, TDateTime journaledAt);

    // Puts these entries in place of every entry in the file, in one commit, numbered after both the file's
    // numbers and after: a number handed out by an earlier file never comes back. Raises EJournalError.
    void Replace(std::vector<TJournalEntry>& entries, TDateTime journaledAt, int64_t after);

    // Removes the entries with these numbers, in one commit.
    void Remove(const std::vector<int64_t>& seqs);

    // Moves the entry with that number (0: one that never reached the journal) to the refused rows, as
    // given, in one commit that reaches the disk before it returns. Raises EJournalError, after which the
    // entry is still pending.
    void MoveToRefused(int64_t seq, const TRefusedWrite& refused);
    // The refused rows, oldest first.
    std::vector<TRefusedWrite> LoadRefused();
    // The refused times of these rooms no longer answer lookups: a later time of each reached the store.
    void ReleaseRefusedRoomTimes(const std::vector<std::string>& rooms);

    // Empty while the path still leads to the open file and its -wal file; otherwise what became of them
    // (as a log text follows the file's name).
    std::string Lost();
    // The highest number the file has handed out.
    int64_t LastSeq();
    // The open file.
    TFileIdentity Identity() const;

    // Copies the -wal file's content into the file and empties it, giving its space back; false when that
    // cannot be done now.
    bool TruncateWal();

    const std::string FileName;

private:
    void Exec(const char* sql);
    [[noreturn]] void Fail(const std::string& what, bool schema = false);
    void Insert(std::vector<TJournalEntry>& entries, TDateTime journaledAt, bool replace, int64_t after);
    std::string LostLocked();

    std::mutex mutex_;
    std::unique_ptr<TExclusiveLock> lock_;
    std::unique_ptr<TFolderWatch> watch_;
    TFileIdentity identity_;
    std::optional<TFileIdentity> walIdentity_; // none until the -wal file is there
    std::string lost_;
    int64_t lastSeq_ = 0;
    TSqliteConnection db_;
    TSqliteStatement insert_;
    TSqliteStatement remove_;
};

// The journal's file beside the record store's file: same folder, "RecordJournal.db".
std::string JournalFileNameFor(const std::string& storeFileName);
// The file that holds the journal's reserve of disk space beside it: "RecordJournal.reserve".
std::string JournalReserveFileNameFor(const std::string& journalFileName);
