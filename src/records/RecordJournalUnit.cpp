/*
 * Keeps writes meant for the record store in a SQLite file, in one table while they are pending
 * and in a second once the store has refused them, so that they outlast a restart. The constructor
 * locks the file, opens it, creates the tables and notes the identity of the file and of its -wal
 * companion. Changes then run in one transaction each under mutex_, and a failure rolls back and
 * throws EJournalError. One column list feeds the schema, the inserts and the selects, so
 * BindEntry and EntryOf work for both tables by position. LostLocked and the destructor compare
 * the noted identities with what the paths hold now.
 */
#include "records/RecordJournalUnit.h"

#include "common/Platform.h"
#include "common/TextUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sqlite3.h>

namespace {

// The columns of an entry, in the order both tables hold them.
struct TColumn {
    // Name goes into the schema, the inserts and the selects alike; Type is used in CREATE TABLE
    // alone.
    std::string_view Name;
    std::string_view Type;
};
// The order is a contract: BindEntry and EntryOf address these columns by number, and the inserts
// count their placeholders by hand. A column added here needs all of them changed, and a file that
// already has the tables will not gain it, since they are created with IF NOT EXISTS.
constexpr TColumn EntryColumns[] = {
    {"Kind", "TEXT NOT NULL"},   {"RoomNo", "TEXT NOT NULL"},  {"LastCheckInTime", "DATETIME"},
    {"RegisterId", "TEXT"},      {"CardNo", "TEXT"},           {"CardType", "INTEGER"},
    {"CheckInTime", "DATETIME"}, {"CheckOutTime", "DATETIME"}, {"IsCopy", "BOOLEAN"},
    {"GuestName", "TEXT"},       {"OpratingTime", "DATETIME"},
};

// AUTOINCREMENT keeps SQLite from giving a deleted row's Seq to a later one, and it brings the
// sqlite_sequence table that the constructor and Insert use. moreColumns follows the last column
// directly, so it is empty or starts with a comma.
std::string Table(std::string_view name, std::string_view moreColumns) {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS " + std::string(name) + " ( Seq INTEGER PRIMARY KEY AUTOINCREMENT,";
    for (const TColumn& column : EntryColumns) {
        sql.append(" ").append(column.Name).append(" ").append(column.Type).append(",");
    }
    return sql.append(" JournaledAt DATETIME NOT NULL").append(moreColumns).append(")");
}

// These two must stay above the SQL strings: within one source file such constants are initialized
// in the order they are defined, and the strings are built from them.
const std::string Pending(PendingWriteTable);
const std::string Refused(RefusedWriteTable);

// The second table holds the rows the store turned down for their own content, as answered.
const std::string SchemaSql =
    Table(Pending, "") + ";" +
    Table(Refused,
          ", RefusedAt DATETIME NOT NULL, Reason TEXT NOT NULL, Substituted BOOLEAN NOT NULL DEFAULT 0,"
          " AnswersLookups BOOLEAN NOT NULL DEFAULT 0");

// Twelve placeholders: the eleven entry columns bound by BindEntry, then JournaledAt as number 12.
const std::string InsertSql = "insert into " + Pending + "(" + JournalEntryColumns() +
                              ", JournaledAt) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Seq rises with each insert, so the rows come back in the order they were journaled.
const std::string SelectSql = "select Seq, " + JournalEntryColumns() + " from " + Pending + " order by Seq";

const std::string RemoveSql = "delete from " + Pending + " where Seq=?";

// The pending row's own journaling time when it is there, else the moment of refusal.
const std::string InsertRefusedSql = "insert into " + Refused + "(" + JournalEntryColumns() +
                                     ", JournaledAt, RefusedAt, Reason, Substituted, AnswersLookups) "
                                     "values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                     "?10, ?11, coalesce((select JournaledAt from " +
                                     Pending + " where Seq=?12), ?13), ?13, ?14, ?15, ?16)";

// Seq is column 0 and the entry takes 1 to 11, which puts RefusedAt at 12, Reason at 13,
// Substituted at 14 and AnswersLookups at 15, as ReadRefusedWrites reads them.
const std::string SelectRefusedSql = "select Seq, " + JournalEntryColumns() +
                                     ", RefusedAt, Reason, Substituted, AnswersLookups from " + Refused +
                                     " order by Seq";

// Refused card records of the same room keep their flag; it is cleared on the room's time entries
// alone.
const std::string ReleaseRoomSql = "update " + Refused +
                                   " set AnswersLookups=0 where RoomNo=? and AnswersLookups<>0 and "
                                   "Kind<>'IssueCardRecord'";

// These words are stored in the file and one of them is spelled out in ReleaseRoomSql, so changing
// one would make existing rows read back as another kind.
const char* KindText(TJournalEntry::TKind kind) {
    switch (kind) {
    case TJournalEntry::TKind::UpdateRoom:
        return "UpdateRoom";
    case TJournalEntry::TKind::AddRoom:
        return "AddRoom";
    case TJournalEntry::TKind::IssueCardRecord:
        return "IssueCardRecord";
    }
    return "";
}

// The reverse of KindText; a text it does not know comes back as UpdateRoom.
TJournalEntry::TKind KindOf(const std::string& text) {
    return text == "AddRoom"           ? TJournalEntry::TKind::AddRoom
           : text == "IssueCardRecord" ? TJournalEntry::TKind::IssueCardRecord
                                       : TJournalEntry::TKind::UpdateRoom;
}

// An unknown start (a refused copy card) is kept as NULL, as the store keeps it.
TDateTime ColumnTime(const TSqliteStatement& statement, int column) {
    if (statement.ColumnIsNull(column)) {
        return 0;
    }
    // A text that is no time throws EConvertError, which Load and ReadRefusedWrites turn into an
    // EJournalError naming the file.
    return StoreTextToDateTime(statement.ColumnText(column));
}

// Zero stands for an unknown time and becomes NULL, which ColumnTime reads back as zero.
void BindTime(TSqliteStatement& statement, int index, TDateTime time) {
    if (time == 0) {
        statement.BindNull(index);
    } else {
        statement.BindText(index, DateTimeToStoreText(time));
    }
}

// The entry's columns 1 to 11 of an insert into either table.
void BindEntry(TSqliteStatement& statement, const TJournalEntry& entry) {
    const TIssueCardRecord& r = entry.Record;
    statement.BindText(1, KindText(entry.Kind));
    statement.BindText(2, r.RoomNo);
    BindTime(statement, 3, r.LastCheckInTime);
    // The columns from 4 on belong to card records, which is why the schema lets them be NULL.
    if (entry.Kind == TJournalEntry::TKind::IssueCardRecord) {
        statement.BindText(4, r.RegisterId);
        statement.BindText(5, r.CardNo);
        statement.BindInt(6, r.CardType);
        BindTime(statement, 7, r.CheckInTime);
        BindTime(statement, 8, r.CheckOutTime);
        statement.BindInt(9, r.IsCopy ? 1 : 0);
        statement.BindText(10, r.GuestName);
        BindTime(statement, 11, r.OpratingTime);
    }
}

// Columns 0 to 11 of a select from either table.
TJournalEntry EntryOf(const TSqliteStatement& statement) {
    // Parameters count from 1 and result columns from 0, but Seq takes column 0, so each entry
    // column has the same number here as in BindEntry: GuestName is 10 in both.
    TJournalEntry entry;
    entry.Seq = statement.ColumnInt64(0);
    entry.Kind = KindOf(statement.ColumnText(1));
    TIssueCardRecord& r = entry.Record;
    r.RoomNo = statement.ColumnText(2);
    r.LastCheckInTime = ColumnTime(statement, 3);
    r.RegisterId = statement.ColumnText(4);
    r.CardNo = statement.ColumnText(5);
    r.CardType = statement.ColumnInt(6);
    r.CheckInTime = ColumnTime(statement, 7);
    r.CheckOutTime = ColumnTime(statement, 8);
    r.IsCopy = statement.ColumnInt(9) != 0;
    r.GuestName = statement.ColumnText(10);
    r.OpratingTime = ColumnTime(statement, 11);
    return entry;
}

} // namespace

// Gives "Kind, RoomNo, LastCheckInTime, ..." without a comma at either end. It already runs while
// the SQL strings above are initialized, which works because EntryColumns is a compile-time
// constant.
std::string JournalEntryColumns() {
    std::string list;
    for (const TColumn& column : EntryColumns) {
        list.append(list.empty() ? "" : ", ").append(column.Name);
    }
    return list;
}

// The name is put between the quotes as it is, so it must not contain a quote itself. The query
// yields one row when the table exists and none otherwise.
std::string JournalTableExistsSql(std::string_view table) {
    return "select 1 from sqlite_master where type='table' and name='" + std::string(table) + "'";
}

// Works on a bare connection and takes no lock, so a caller that shares the connection must hold
// its own, as LoadRefused does. Either the whole list is returned or an EJournalError is thrown.
std::vector<TRefusedWrite> ReadRefusedWrites(sqlite3* db, const std::string& fileName) {
    // Does nothing but throw; the declared return type just lets the callers write it as a return
    // statement.
    const auto fail = [&](const std::string& what) -> std::vector<TRefusedWrite> {
        throw EJournalError("记录暂存文件" + fileName + what);
    };
    std::vector<TRefusedWrite> rows;
    TSqliteStatement statement;
    if (statement.Prepare(db, JournalTableExistsSql(RefusedWriteTable)) != SQLITE_OK) {
        return fail(std::string("无法读取: ") + sqlite3_errmsg(db));
    }
    int result = statement.Step();
    if (result == SQLITE_DONE) {
        return rows; // a journal of an earlier version, which never refused a row
    }
    // A row from the lookup means that the table is there, and the same statement object then
    // takes the real select.
    if (result != SQLITE_ROW || statement.Prepare(db, SelectRefusedSql) != SQLITE_OK) {
        return fail(std::string("无法读取: ") + sqlite3_errmsg(db));
    }
    try {
        while ((result = statement.Step()) == SQLITE_ROW) {
            TRefusedWrite row;
            row.Entry = EntryOf(statement);
            row.RefusedAt = ColumnTime(statement, 12);
            row.Reason = statement.ColumnText(13);
            row.Substituted = statement.ColumnInt(14) != 0;
            row.AnswersLookups = statement.ColumnInt(15) != 0;
            rows.push_back(std::move(row));
        }
    } catch (const EConvertError& error) {
        return fail(std::string("中的时间无法读取: ") + error.what());
    }
    // The loop also ends on a read error; without this check a list cut short would pass for the
    // whole one.
    if (result != SQLITE_DONE) {
        return fail(std::string("无法读取: ") + sqlite3_errmsg(db));
    }
    return rows;
}

// Puts the journal beside the store: "/data/store.db" gives "/data/RecordJournal.db", and a name
// without a slash gives a file in the working directory.
std::string JournalFileNameFor(const std::string& storeFileName) {
    const size_t slash = storeFileName.find_last_of('/');
    return (slash == std::string::npos ? std::string() : storeFileName.substr(0, slash + 1)) +
           "RecordJournal.db";
}

// The same folder rule, applied to the journal's own name.
std::string JournalReserveFileNameFor(const std::string& journalFileName) {
    const size_t slash = journalFileName.find_last_of('/');
    return (slash == std::string::npos ? std::string() : journalFileName.substr(0, slash + 1)) +
           "RecordJournal.reserve";
}

// A failure at any step throws, and since the destructor does not run for a half-built object,
// Fail closes the database and the lock itself.
TRecordJournal::TRecordJournal(std::string fileName) : FileName(std::move(fileName)) {
    // A link could lead the guests' names anywhere, and a FIFO or a device is no file to keep them in.
    const TPathEntry entry = PathEntry(FileName);
    // A missing path passes this check, because a new journal has no file yet.
    if (entry.Kind == TPathEntry::TKind::SymbolicLink || entry.Kind == TPathEntry::TKind::Other) {
        throw EJournalError(
            "记录暂存文件" + FileName +
                (entry.Kind == TPathEntry::TKind::SymbolicLink ? "是符号链接" : "不是普通文件") +
                "，不予使用",
            EJournalError::TKind::NotAFile);
    }
    const size_t slash = FileName.find_last_of('/');
    const std::string name = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
    // For "/data/RecordJournal.db" the folder is "/data" and the names watched are
    // "RecordJournal.db" and "RecordJournal.db-wal". A file directly under the root has its slash
    // at 0, where the cut would leave an empty folder name, hence the "/" case.
    watch_ = std::make_unique<TFolderWatch>(
        slash == std::string::npos ? "." : (slash == 0 ? "/" : FileName.substr(0, slash)),
        std::vector<std::string>{name, name + "-wal"});
    // Group-readable for the operator's group, never world-readable (the lock creates the file): the rows
    // hold guests' names. The lock lives as long as SQLite's handle, so closing it cannot drop SQLite's
    // locks.
    lock_ = std::make_unique<TExclusiveLock>(FileName, TExclusiveLock::TOn::File);
    if (!lock_->Held()) {
        // Both answers are read before the reset, which destroys the object that holds them.
        const int error = lock_->Error();
        const bool busy = lock_->HeldByOther();
        lock_.reset();
        // The path may have changed since the check above, so these errors are reported as the
        // same kind of failure.
        if (error == ELOOP || error == EINVAL) {
            throw EJournalError("记录暂存文件" + FileName + "不是普通文件，不予使用",
                                EJournalError::TKind::NotAFile);
        }
        throw EJournalError(
            "记录暂存文件" + FileName +
                (busy ? "正被另一个程序使用(同一文件夹中已有服务器在运行?): " : "无法打开: ") +
                std::strerror(error),
            error == ENOSPC ? EJournalError::TKind::NoSpace : EJournalError::TKind::Other);
    }
    // Taken once the lock has created or opened the file, so that even a new journal has an
    // identity to compare with later.
    identity_ = PathEntry(FileName).Identity;
    // There is no CREATE flag because the lock has already made the file. NOMUTEX turns off
    // SQLite's own locking of the connection, so every use of db_ after opening has to hold
    // mutex_.
    if (db_.Open(FileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW) != SQLITE_OK) {
        Fail("无法打开");
    }
    // A lock held by another connection is waited for up to 2 seconds before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_.Get(), 2000);
    sqlite3_extended_result_codes(db_.Get(), 1);
    // What is appended must survive a kill and a power cut before the request is answered.
    Exec("PRAGMA journal_mode=WAL");
    // In WAL mode this syncs the -wal file at every commit; the weaker NORMAL could lose the
    // latest commits in a power cut.
    Exec("PRAGMA synchronous=FULL");
    Exec(SchemaSql.c_str());
    // Tables that already existed were left as they stood, so one with other columns shows up
    // here. That is why Fail is told that a plain SQL error means an unreadable journal.
    if (insert_.Prepare(db_.Get(), InsertSql, SQLITE_PREPARE_PERSISTENT) != SQLITE_OK ||
        remove_.Prepare(db_.Get(), RemoveSql, SQLITE_PREPARE_PERSISTENT) != SQLITE_OK) {
        Fail("无法读取", true);
    }
    // sqlite_sequence remembers the highest Seq given out even after its row is deleted. It has no
    // row before the first insert, and lastSeq_ then keeps its initial value.
    if (TSqliteStatement sequence;
        sequence.Prepare(db_.Get(), "select seq from sqlite_sequence where name='" + Pending + "'") ==
            SQLITE_OK &&
        sequence.Step() == SQLITE_ROW) {
        lastSeq_ = sequence.ColumnInt64(0);
    }
    // The -wal file is there once the schema has been read; what our own opening made shows in the watch.
    if (const TPathEntry wal = PathEntry(FileName + "-wal"); wal.Kind == TPathEntry::TKind::Regular) {
        walIdentity_ = wal.Identity;
    }
    // Called for its effect alone; the answer is dropped.
    watch_->Changed();
}

TRecordJournal::~TRecordJournal() {
    // The statements go first, as SQLite cannot fully close a connection that still has prepared
    // statements.
    insert_.Finalize();
    remove_.Finalize();
    if (db_) {
        // A closing connection copies its -wal file into the file and deletes the -wal file by its name: not
        // when the path holds another file now.
        const TPathEntry file = PathEntry(FileName);
        const TPathEntry wal = PathEntry(FileName + "-wal");
        const bool fileOurs = file.Kind == TPathEntry::TKind::Regular && file.Identity == identity_;
        const bool walOurs =
            walIdentity_ && wal.Kind == TPathEntry::TKind::Regular && wal.Identity == *walIdentity_;
        // A -wal file whose identity was never noted counts as not ours, so nothing is copied in
        // that case either.
        if (!fileOurs || !walOurs) {
            sqlite3_db_config(db_.Get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        db_.Close();
        // Our -wal file left behind by a file that went holds nothing the store is still owed that its
        // owner does not hold in memory; beside another file it would be read as that file's.
        if (walOurs && !fileOurs) {
            // Errors are ignored because a destructor must not throw. The -shm file is just an
            // index of the -wal file and is of no use without it.
            std::error_code ignored;
            std::filesystem::remove(FileName + "-wal", ignored);
            std::filesystem::remove(FileName + "-shm", ignored);
        }
    }
}

// Closes the journal and throws, so it does not return to its caller. The message and the codes
// are read first because they live on the handle that Close gives up.
void TRecordJournal::Fail(const std::string& what, bool schema) {
    const std::string message = db_ ? db_.ErrorMessage() : "内存不足";
    // The low byte is the primary code: 267, an extended form of SQLITE_CORRUPT, becomes 11,
    // SQLITE_CORRUPT itself.
    const int code = db_ ? sqlite3_extended_errcode(db_.Get()) & 0xff : SQLITE_NOMEM;
    // A full disk can also surface as an I/O error, so the system's own error number is asked as
    // well.
    const bool noSpace = code == SQLITE_FULL || (db_ && sqlite3_system_errno(db_.Get()) == ENOSPC);
    insert_.Finalize();
    remove_.Finalize();
    db_.Close();
    lock_.reset();
    throw EJournalError("记录暂存文件" + FileName + what + ": " + message,
                        code == SQLITE_NOTADB || code == SQLITE_CORRUPT || (schema && code == SQLITE_ERROR)
                            ? EJournalError::TKind::Unreadable
                        : noSpace ? EJournalError::TKind::NoSpace
                                  : EJournalError::TKind::Other);
}

void TRecordJournal::Exec(const char* sql) {
    if (db_.Exec(sql) != SQLITE_OK) {
        Fail("无法使用");
    }
}

// Empty while the files are still the ones opened; otherwise a phrase that reads on after the
// file's name.
std::string TRecordJournal::Lost() {
    std::lock_guard lock(mutex_);
    return LostLocked();
}

std::string TRecordJournal::LostLocked() {
    // A loss is final: the first reason found is kept, even if a file turns up at the path again.
    if (!lost_.empty()) {
        return lost_;
    }
    // With a watch only what it tells of is looked at; without one, the files at every call.
    if (watch_->Active() && !watch_->Changed()) {
        return {};
    }
    // This renews the watch and no more; whether the journal is lost is still decided by the
    // checks below.
    if (watch_->FolderGone()) {
        watch_->Restart();
    }
    const TPathEntry file = PathEntry(FileName);
    if (file.Kind == TPathEntry::TKind::Missing) {
        lost_ = "已被删除或移走";
    } else if (file.Kind == TPathEntry::TKind::SymbolicLink) {
        lost_ = "已被换成符号链接";
    } else if (file.Kind == TPathEntry::TKind::Other) {
        lost_ = "已被换成非普通文件";
    } else if (!(file.Identity == identity_)) {
        lost_ = "已被替换";
    } else {
        const TPathEntry wal = PathEntry(FileName + "-wal");
        // While no -wal file has been noted, a missing one is no loss, and the first regular one
        // seen is taken as ours. From then on it must stay the same file, since commits not yet
        // copied into the main file exist only there.
        if (!walIdentity_) {
            if (wal.Kind == TPathEntry::TKind::Regular) {
                walIdentity_ = wal.Identity;
            }
        } else if (wal.Kind != TPathEntry::TKind::Regular || !(wal.Identity == *walIdentity_)) {
            lost_ = "的 -wal 文件已被删除或替换";
        }
    }
    return lost_;
}

// Covers rows removed since, and moves on only once an insert has been committed.
int64_t TRecordJournal::LastSeq() {
    std::lock_guard lock(mutex_);
    return lastSeq_;
}

// Needs no lock, as the value is set during construction and not changed afterwards.
TFileIdentity TRecordJournal::Identity() const {
    return identity_;
}

// Copies the -wal file's content into the main file and cuts it to zero length; the file itself
// stays, so LostLocked still finds it. On false, for instance while another connection is reading,
// the rows remain in the -wal file.
bool TRecordJournal::TruncateWal() {
    std::lock_guard lock(mutex_);
    return sqlite3_wal_checkpoint_v2(db_.Get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
           SQLITE_OK;
}

std::vector<TJournalEntry> TRecordJournal::Load() {
    std::lock_guard lock(mutex_);
    std::vector<TJournalEntry> entries;
    TSqliteStatement select;
    // What cannot be read at all is no journal; a failure of the disk is.
    const auto unreadable = [&] {
        // A plain SQL error counts as unreadable too: for this fixed select it points to a missing
        // table or column.
        const int code = sqlite3_extended_errcode(db_.Get()) & 0xff;
        return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_ERROR
                   ? EJournalError::TKind::Unreadable
                   : EJournalError::TKind::Other;
    };
    if (select.Prepare(db_.Get(), SelectSql) != SQLITE_OK) {
        throw EJournalError("记录暂存文件" + FileName + "无法读取: " + db_.ErrorMessage(), unreadable());
    }
    int result = SQLITE_OK;
    try {
        while ((result = select.Step()) == SQLITE_ROW) {
            entries.push_back(EntryOf(select));
        }
    } catch (const EConvertError& error) {
        // One unreadable time fails the whole load rather than dropping its row unnoticed.
        throw EJournalError("记录暂存文件" + FileName + "中的时间无法读取: " + error.what(),
                            EJournalError::TKind::Unreadable);
    }
    select.Finalize();
    if (result != SQLITE_DONE) {
        throw EJournalError("记录暂存文件" + FileName + "无法读取: " + db_.ErrorMessage(), unreadable());
    }
    return entries;
}

void TRecordJournal::Append(std::vector<TJournalEntry>& entries, TDateTime journaledAt) {
    Insert(entries, journaledAt, false, 0);
}

// Emptying and refilling the table share one transaction, so a failure leaves the old rows in
// place. The new numbers start above both after and lastSeq_: with 40 and 25 the first new row
// gets 41.
void TRecordJournal::Replace(std::vector<TJournalEntry>& entries, TDateTime journaledAt, int64_t after) {
    Insert(entries, journaledAt, true, after);
}

// Either every entry is stored and carries its new Seq, or none is and each Seq is set to 0.
void TRecordJournal::Insert(std::vector<TJournalEntry>& entries, TDateTime journaledAt, bool replace,
                            int64_t after) {
    std::lock_guard lock(mutex_);
    const std::string stamp = DateTimeToStoreText(journaledAt);
    sqlite3* db = db_.Get();
    // The error is read before the ROLLBACK, which would overwrite it on the handle. If BEGIN
    // itself failed there is nothing to roll back, and the error of that ROLLBACK is ignored.
    const auto fail = [&] {
        const std::string message = db_.ErrorMessage();
        const bool noSpace =
            (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL || sqlite3_system_errno(db) == ENOSPC;
        insert_.Reset();
        db_.Exec("ROLLBACK");
        for (TJournalEntry& entry : entries) {
            entry.Seq = 0;
        }
        throw EJournalError("记录暂存文件" + FileName + "无法写入: " + message,
                            noSpace ? EJournalError::TKind::NoSpace : EJournalError::TKind::Other);
    };
    // IMMEDIATE takes the write lock at the start, so a busy file is met here and not halfway
    // through the rows.
    if (db_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) {
        fail();
    }
    if (replace) {
        const std::string sequence = std::to_string(std::max(after, lastSeq_));
        // max(seq, ...) keeps the counter from going back. The update counts one change even when
        // the value stays the same, so zero changes means that the table never had an insert and
        // its counter row must be created.
        if (db_.Exec(("delete from " + Pending).c_str()) != SQLITE_OK ||
            db_.Exec(
                ("update sqlite_sequence set seq=max(seq, " + sequence + ") where name='" + Pending + "'")
                    .c_str()) != SQLITE_OK ||
            (sqlite3_changes(db) == 0 &&
             db_.Exec(("insert into sqlite_sequence(name, seq) values('" + Pending + "', " + sequence + ")")
                          .c_str()) != SQLITE_OK)) {
            fail();
        }
    }
    for (TJournalEntry& entry : entries) {
        // SQLite refuses to bind values to a statement that has been stepped and not reset.
        insert_.Reset();
        BindEntry(insert_, entry);
        insert_.BindText(12, stamp);
        if (insert_.Step() != SQLITE_DONE) {
            fail();
        }
        // Seq is the table's INTEGER PRIMARY KEY and therefore the rowid; mutex_ keeps another
        // insert on this connection from coming in between.
        entry.Seq = sqlite3_last_insert_rowid(db);
    }
    insert_.Reset();
    if (db_.Exec("COMMIT") != SQLITE_OK) {
        fail();
    }
    // Raised after the COMMIT, so numbers that were rolled back do not count as given out.
    for (const TJournalEntry& entry : entries) {
        lastSeq_ = std::max(lastSeq_, entry.Seq);
    }
}

// Removes all the rows or, on failure, none. A Seq that is no longer in the table deletes nothing
// and is not an error.
void TRecordJournal::Remove(const std::vector<int64_t>& seqs) {
    if (seqs.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    const auto fail = [&] {
        const std::string message = db_.ErrorMessage();
        remove_.Reset();
        db_.Exec("ROLLBACK");
        throw EJournalError("记录暂存文件" + FileName + "无法写入: " + message);
    };
    if (db_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) {
        fail();
    }
    for (const int64_t seq : seqs) {
        remove_.Reset();
        remove_.BindInt64(1, seq);
        if (remove_.Step() != SQLITE_DONE) {
            fail();
        }
    }
    remove_.Reset();
    if (db_.Exec("COMMIT") != SQLITE_OK) {
        fail();
    }
}

// The insert and the delete share a transaction, so a crash cannot leave the row in both tables or
// in neither. What is written is refused.Entry as given; the pending row supplies just its
// JournaledAt. A seq of 0 means that there is no pending row to remove.
void TRecordJournal::MoveToRefused(int64_t seq, const TRefusedWrite& refused) {
    std::lock_guard lock(mutex_);
    const auto fail = [&] {
        const std::string message = db_.ErrorMessage();
        db_.Exec("ROLLBACK");
        throw EJournalError("记录暂存文件" + FileName + "无法写入: " + message);
    };
    TSqliteStatement insert;
    if (db_.Exec("BEGIN IMMEDIATE") != SQLITE_OK ||
        insert.Prepare(db_.Get(), InsertRefusedSql) != SQLITE_OK) {
        fail();
    }
    BindEntry(insert, refused.Entry);
    // With seq 0 the subselect finds no row, as numbering starts at 1, and coalesce falls back to
    // parameter 13, the time of refusal.
    insert.BindInt64(12, seq);
    insert.BindText(13, DateTimeToStoreText(refused.RefusedAt));
    insert.BindText(14, refused.Reason);
    insert.BindInt(15, refused.Substituted ? 1 : 0);
    insert.BindInt(16, refused.AnswersLookups ? 1 : 0);
    if (insert.Step() != SQLITE_DONE) {
        fail();
    }
    insert.Finalize();
    // The delete must follow the insert, which still reads JournaledAt from the pending row.
    if (seq != 0) {
        TSqliteStatement remove;
        if (remove.Prepare(db_.Get(), RemoveSql) != SQLITE_OK) {
            fail();
        }
        remove.BindInt64(1, seq);
        if (remove.Step() != SQLITE_DONE) {
            fail();
        }
    }
    if (db_.Exec("COMMIT") != SQLITE_OK) {
        fail();
    }
}

std::vector<TRefusedWrite> TRecordJournal::LoadRefused() {
    std::lock_guard lock(mutex_);
    return ReadRefusedWrites(db_.Get(), FileName);
}

// The refused rows stay in the table and just stop answering lookups. A room without such rows
// changes nothing, and a failure undoes the release for every room in the list.
void TRecordJournal::ReleaseRefusedRoomTimes(const std::vector<std::string>& rooms) {
    if (rooms.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    const auto fail = [&] {
        const std::string message = db_.ErrorMessage();
        db_.Exec("ROLLBACK");
        throw EJournalError("记录暂存文件" + FileName + "无法写入: " + message);
    };
    TSqliteStatement release;
    if (db_.Exec("BEGIN IMMEDIATE") != SQLITE_OK || release.Prepare(db_.Get(), ReleaseRoomSql) != SQLITE_OK) {
        fail();
    }
    for (const std::string& room : rooms) {
        release.Reset();
        release.BindText(1, room);
        if (release.Step() != SQLITE_DONE) {
            fail();
        }
    }
    release.Finalize();
    if (db_.Exec("COMMIT") != SQLITE_OK) {
        fail();
    }
}

namespace {

// An unknown time prints as nothing after the equals sign instead of as the date that zero would
// convert to.
std::string StoreTimeText(TDateTime time) {
    return time == 0 ? std::string() : DateTimeToStoreText(time);
}

} // namespace

// The text fields go through EscapeForLog, while numbers and times are formatted here and need no
// escaping. The result contains the guest's name.
std::string IssueCardRecordText(const TIssueCardRecord& r) {
    return "RegisterId=" + EscapeForLog(r.RegisterId) + " CardNo=" + EscapeForLog(r.CardNo) +
           " RoomNo=" + EscapeForLog(r.RoomNo) + " CardType=" + std::to_string(r.CardType) +
           " LastCheckInTime=" + StoreTimeText(r.LastCheckInTime) +
           " CheckInTime=" + StoreTimeText(r.CheckInTime) + " CheckOutTime=" + StoreTimeText(r.CheckOutTime) +
           " IsCopy=" + (r.IsCopy ? "1" : "0") + " GuestName=" + EscapeForLog(r.GuestName) +
           " OpratingTime=" + StoreTimeText(r.OpratingTime);
}

// A room entry's text does not tell whether the row was to be added or updated.
std::string JournalEntryText(const TJournalEntry& entry) {
    if (entry.IsRoom()) {
        return "房间入住时间: RoomNo=" + EscapeForLog(entry.Record.RoomNo) +
               " LastCheckInTime=" + StoreTimeText(entry.Record.LastCheckInTime);
    }
    return "发卡记录: " + IssueCardRecordText(entry.Record);
}
