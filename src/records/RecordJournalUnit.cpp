#include "records/RecordJournalUnit.h"

#include "common/Platform.h"
#include "records/SqliteDoorlockStoreUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sqlite3.h>

namespace {

constexpr const char* SchemaSql = "CREATE TABLE IF NOT EXISTS T_PendingWrite ("
                                  " Seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                                  " Kind TEXT NOT NULL,"
                                  " RoomNo TEXT NOT NULL,"
                                  " LastCheckInTime DATETIME,"
                                  " RegisterId TEXT,"
                                  " CardNo TEXT,"
                                  " CardType INTEGER,"
                                  " CheckInTime DATETIME,"
                                  " CheckOutTime DATETIME,"
                                  " IsCopy BOOLEAN,"
                                  " GuestName TEXT,"
                                  " OpratingTime DATETIME,"
                                  " JournaledAt DATETIME NOT NULL);"
                                  // The rows the store turned down for their own content, as answered.
                                  "CREATE TABLE IF NOT EXISTS T_RefusedWrite ("
                                  " Seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                                  " Kind TEXT NOT NULL,"
                                  " RoomNo TEXT NOT NULL,"
                                  " LastCheckInTime DATETIME,"
                                  " RegisterId TEXT,"
                                  " CardNo TEXT,"
                                  " CardType INTEGER,"
                                  " CheckInTime DATETIME,"
                                  " CheckOutTime DATETIME,"
                                  " IsCopy BOOLEAN,"
                                  " GuestName TEXT,"
                                  " OpratingTime DATETIME,"
                                  " JournaledAt DATETIME NOT NULL,"
                                  " RefusedAt DATETIME NOT NULL,"
                                  " Reason TEXT NOT NULL,"
                                  " Substituted BOOLEAN NOT NULL DEFAULT 0,"
                                  " AnswersLookups BOOLEAN NOT NULL DEFAULT 0)";

constexpr const char* InsertSql =
    "insert into T_PendingWrite(Kind, RoomNo, LastCheckInTime, RegisterId, CardNo, CardType, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime, JournaledAt) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* SelectSql =
    "select Seq, Kind, RoomNo, LastCheckInTime, RegisterId, CardNo, CardType, CheckInTime, CheckOutTime, "
    "IsCopy, GuestName, OpratingTime from T_PendingWrite order by Seq";

constexpr const char* RemoveSql = "delete from T_PendingWrite where Seq=?";

// The pending row's own journaling time when it is there, else the moment of refusal.
constexpr const char* InsertRefusedSql =
    "insert into T_RefusedWrite(Kind, RoomNo, LastCheckInTime, RegisterId, CardNo, CardType, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime, JournaledAt, RefusedAt, Reason, Substituted, "
    "AnswersLookups) values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "coalesce((select JournaledAt from T_PendingWrite where Seq=?12), ?13), ?13, ?14, ?15, ?16)";

constexpr const char* SelectRefusedSql =
    "select Seq, Kind, RoomNo, LastCheckInTime, RegisterId, CardNo, CardType, CheckInTime, CheckOutTime, "
    "IsCopy, GuestName, OpratingTime, RefusedAt, Reason, Substituted, AnswersLookups from T_RefusedWrite "
    "order by Seq";

constexpr const char* ReleaseRoomSql = "update T_RefusedWrite set AnswersLookups=0 where RoomNo=? and "
                                       "AnswersLookups<>0 and Kind<>'IssueCardRecord'";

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

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string()
                           : std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// An unknown start (a refused copy card) is kept as NULL, as the store keeps it.
TDateTime ColumnTime(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
        return 0;
    }
    return StoreTextToDateTime(ColumnText(statement, column));
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindTime(sqlite3_stmt* statement, int index, TDateTime time) {
    if (time == 0) {
        sqlite3_bind_null(statement, index);
    } else {
        BindText(statement, index, DateTimeToStoreText(time));
    }
}

TJournalEntry::TKind KindOf(const std::string& text) {
    return text == "AddRoom"           ? TJournalEntry::TKind::AddRoom
           : text == "IssueCardRecord" ? TJournalEntry::TKind::IssueCardRecord
                                       : TJournalEntry::TKind::UpdateRoom;
}

// A statement of one use, finalized however the use ends.
struct TStatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using TOwnedStatement = std::unique_ptr<sqlite3_stmt, TStatementFinalize>;

} // namespace

std::vector<TRefusedWrite> ReadRefusedWrites(sqlite3* db, const std::string& fileName) {
    const auto fail = [&](const std::string& what) -> std::vector<TRefusedWrite> {
        throw EJournalError("记录暂存文件" + fileName + what);
    };
    std::vector<TRefusedWrite> rows;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "select 1 from sqlite_master where type='table' and name='T_RefusedWrite'", -1,
                           &raw, nullptr) != SQLITE_OK) {
        return fail(std::string("无法读取: ") + sqlite3_errmsg(db));
    }
    TOwnedStatement statement(raw);
    int result = sqlite3_step(raw);
    if (result == SQLITE_DONE) {
        return rows; // a journal of an earlier version, which never refused a row
    }
    if (result != SQLITE_ROW || sqlite3_prepare_v2(db, SelectRefusedSql, -1, &raw, nullptr) != SQLITE_OK) {
        return fail(std::string("无法读取: ") + sqlite3_errmsg(db));
    }
    statement.reset(raw);
    try {
        while ((result = sqlite3_step(raw)) == SQLITE_ROW) {
            TRefusedWrite row;
            row.Entry.Seq = sqlite3_column_int64(raw, 0);
            row.Entry.Kind = KindOf(ColumnText(raw, 1));
            TIssueCardRecord& r = row.Entry.Record;
            r.RoomNo = ColumnText(raw, 2);
            r.LastCheckInTime = ColumnTime(raw, 3);
            r.RegisterId = ColumnText(raw, 4);
            r.CardNo = ColumnText(raw, 5);
            r.CardType = sqlite3_column_int(raw, 6);
            r.CheckInTime = ColumnTime(raw, 7);
            r.CheckOutTime = ColumnTime(raw, 8);
            r.IsCopy = sqlite3_column_int(raw, 9) != 0;
            r.GuestName = ColumnText(raw, 10);
            r.OpratingTime = ColumnTime(raw, 11);
            row.RefusedAt = ColumnTime(raw, 12);
            row.Reason = ColumnText(raw, 13);
            row.Substituted = sqlite3_column_int(raw, 14) != 0;
            row.AnswersLookups = sqlite3_column_int(raw, 15) != 0;
            rows.push_back(std::move(row));
        }
    } catch (const EConvertError& error) {
        return fail(std::string("中的时间无法读取: ") + error.what());
    }
    if (result != SQLITE_DONE) {
        return fail(std::string("无法读取: ") + sqlite3_errmsg(db));
    }
    return rows;
}

std::string JournalFileNameFor(const std::string& storeFileName) {
    const size_t slash = storeFileName.find_last_of('/');
    return (slash == std::string::npos ? std::string() : storeFileName.substr(0, slash + 1)) +
           "RecordJournal.db";
}

std::string JournalReserveFileNameFor(const std::string& journalFileName) {
    const size_t slash = journalFileName.find_last_of('/');
    return (slash == std::string::npos ? std::string() : journalFileName.substr(0, slash + 1)) +
           "RecordJournal.reserve";
}

TRecordJournal::TRecordJournal(std::string fileName) : FileName(std::move(fileName)) {
    // A link could lead the guests' names anywhere, and a FIFO or a device is no file to keep them in.
    const TPathEntry entry = PathEntry(FileName);
    if (entry.Kind == TPathEntry::TKind::SymbolicLink || entry.Kind == TPathEntry::TKind::Other) {
        throw EJournalError(
            "记录暂存文件" + FileName +
                (entry.Kind == TPathEntry::TKind::SymbolicLink ? "是符号链接" : "不是普通文件") +
                "，不予使用",
            EJournalError::TKind::NotAFile);
    }
    const size_t slash = FileName.find_last_of('/');
    const std::string name = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
    watch_ = std::make_unique<TFolderWatch>(
        slash == std::string::npos ? "." : (slash == 0 ? "/" : FileName.substr(0, slash)),
        std::vector<std::string>{name, name + "-wal"});
    // Group-readable for the operator's group, never world-readable (the lock creates the file): the rows
    // hold guests' names. The lock lives as long as SQLite's handle, so closing it cannot drop SQLite's
    // locks.
    lock_ = std::make_unique<TExclusiveFileLock>(FileName);
    if (!lock_->Held()) {
        const int error = lock_->Error();
        const bool busy = lock_->HeldByOther();
        lock_.reset();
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
    identity_ = PathEntry(FileName).Identity;
    const int opened = sqlite3_open_v2(
        FileName.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (opened != SQLITE_OK) {
        Fail("无法打开");
    }
    sqlite3_busy_timeout(db_, 2000);
    sqlite3_extended_result_codes(db_, 1);
    // What is appended must survive a kill and a power cut before the request is answered.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec(SchemaSql);
    if (sqlite3_prepare_v3(db_, InsertSql, -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, RemoveSql, -1, SQLITE_PREPARE_PERSISTENT, &remove_, nullptr) != SQLITE_OK) {
        Fail("无法读取", true);
    }
    sqlite3_stmt* sequence = nullptr;
    if (sqlite3_prepare_v2(db_, "select seq from sqlite_sequence where name='T_PendingWrite'", -1, &sequence,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(sequence) == SQLITE_ROW) {
        lastSeq_ = sqlite3_column_int64(sequence, 0);
    }
    sqlite3_finalize(sequence);
    // The -wal file is there once the schema has been read; what our own opening made shows in the watch.
    if (const TPathEntry wal = PathEntry(FileName + "-wal"); wal.Kind == TPathEntry::TKind::Regular) {
        walIdentity_ = wal.Identity;
    }
    watch_->Changed();
}

TRecordJournal::~TRecordJournal() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(remove_);
    if (db_ != nullptr) {
        // A closing connection copies its -wal file into the file and deletes the -wal file by its name: not
        // when the path holds another file now.
        const TPathEntry file = PathEntry(FileName);
        const TPathEntry wal = PathEntry(FileName + "-wal");
        const bool fileOurs = file.Kind == TPathEntry::TKind::Regular && file.Identity == identity_;
        const bool walOurs =
            walIdentity_ && wal.Kind == TPathEntry::TKind::Regular && wal.Identity == *walIdentity_;
        if (!fileOurs || !walOurs) {
            sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        sqlite3_close_v2(db_);
        // Our -wal file left behind by a file that went holds nothing the store is still owed that its
        // owner does not hold in memory; beside another file it would be read as that file's.
        if (walOurs && !fileOurs) {
            std::error_code ignored;
            std::filesystem::remove(FileName + "-wal", ignored);
            std::filesystem::remove(FileName + "-shm", ignored);
        }
    }
}

void TRecordJournal::Fail(const std::string& what, bool schema) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "内存不足";
    const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) & 0xff : SQLITE_NOMEM;
    const bool noSpace = code == SQLITE_FULL || (db_ != nullptr && sqlite3_system_errno(db_) == ENOSPC);
    sqlite3_finalize(insert_);
    sqlite3_finalize(remove_);
    insert_ = remove_ = nullptr;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    lock_.reset();
    throw EJournalError("记录暂存文件" + FileName + what + ": " + message,
                        code == SQLITE_NOTADB || code == SQLITE_CORRUPT || (schema && code == SQLITE_ERROR)
                            ? EJournalError::TKind::Unreadable
                        : noSpace ? EJournalError::TKind::NoSpace
                                  : EJournalError::TKind::Other);
}

void TRecordJournal::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        sqlite3_free(error);
        Fail("无法使用");
    }
}

std::string TRecordJournal::Lost() {
    std::lock_guard lock(mutex_);
    return LostLocked();
}

std::string TRecordJournal::LostLocked() {
    if (!lost_.empty()) {
        return lost_;
    }
    // With a watch only what it tells of is looked at; without one, the files at every call.
    if (watch_->Active() && !watch_->Changed()) {
        return {};
    }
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

int64_t TRecordJournal::LastSeq() {
    std::lock_guard lock(mutex_);
    return lastSeq_;
}

TFileIdentity TRecordJournal::Identity() const {
    return identity_;
}

bool TRecordJournal::TruncateWal() {
    std::lock_guard lock(mutex_);
    return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

std::vector<TJournalEntry> TRecordJournal::Load() {
    std::lock_guard lock(mutex_);
    std::vector<TJournalEntry> entries;
    sqlite3_stmt* select = nullptr;
    // What cannot be read at all is no journal; a failure of the disk is.
    const auto unreadable = [&] {
        const int code = sqlite3_extended_errcode(db_) & 0xff;
        return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_ERROR
                   ? EJournalError::TKind::Unreadable
                   : EJournalError::TKind::Other;
    };
    if (sqlite3_prepare_v2(db_, SelectSql, -1, &select, nullptr) != SQLITE_OK) {
        throw EJournalError("记录暂存文件" + FileName + "无法读取: " + sqlite3_errmsg(db_), unreadable());
    }
    int result = SQLITE_OK;
    try {
        while ((result = sqlite3_step(select)) == SQLITE_ROW) {
            TJournalEntry entry;
            entry.Seq = sqlite3_column_int64(select, 0);
            const std::string kind = ColumnText(select, 1);
            entry.Kind = kind == "AddRoom"           ? TJournalEntry::TKind::AddRoom
                         : kind == "IssueCardRecord" ? TJournalEntry::TKind::IssueCardRecord
                                                     : TJournalEntry::TKind::UpdateRoom;
            TIssueCardRecord& r = entry.Record;
            r.RoomNo = ColumnText(select, 2);
            r.LastCheckInTime = ColumnTime(select, 3);
            r.RegisterId = ColumnText(select, 4);
            r.CardNo = ColumnText(select, 5);
            r.CardType = sqlite3_column_int(select, 6);
            r.CheckInTime = ColumnTime(select, 7);
            r.CheckOutTime = ColumnTime(select, 8);
            r.IsCopy = sqlite3_column_int(select, 9) != 0;
            r.GuestName = ColumnText(select, 10);
            r.OpratingTime = ColumnTime(select, 11);
            entries.push_back(std::move(entry));
        }
    } catch (const EConvertError& error) {
        sqlite3_finalize(select);
        throw EJournalError("记录暂存文件" + FileName + "中的时间无法读取: " + error.what(),
                            EJournalError::TKind::Unreadable);
    }
    sqlite3_finalize(select);
    if (result != SQLITE_DONE) {
        throw EJournalError("记录暂存文件" + FileName + "无法读取: " + sqlite3_errmsg(db_), unreadable());
    }
    return entries;
}

void TRecordJournal::Append(std::vector<TJournalEntry>& entries, TDateTime journaledAt) {
    Insert(entries, journaledAt, false, 0);
}

void TRecordJournal::Replace(std::vector<TJournalEntry>& entries, TDateTime journaledAt, int64_t after) {
    Insert(entries, journaledAt, true, after);
}

void TRecordJournal::Insert(std::vector<TJournalEntry>& entries, TDateTime journaledAt, bool replace,
                            int64_t after) {
    std::lock_guard lock(mutex_);
    const std::string stamp = DateTimeToStoreText(journaledAt);
    const auto fail = [&] {
        const std::string message = sqlite3_errmsg(db_);
        const bool noSpace =
            (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_FULL || sqlite3_system_errno(db_) == ENOSPC;
        sqlite3_reset(insert_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        for (TJournalEntry& entry : entries) {
            entry.Seq = 0;
        }
        throw EJournalError("记录暂存文件" + FileName + "无法写入: " + message,
                            noSpace ? EJournalError::TKind::NoSpace : EJournalError::TKind::Other);
    };
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail();
    }
    if (replace) {
        const std::string sequence = std::to_string(std::max(after, lastSeq_));
        if (sqlite3_exec(db_, "delete from T_PendingWrite", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(
                db_,
                ("update sqlite_sequence set seq=max(seq, " + sequence + ") where name='T_PendingWrite'")
                    .c_str(),
                nullptr, nullptr, nullptr) != SQLITE_OK ||
            (sqlite3_changes(db_) == 0 &&
             sqlite3_exec(
                 db_,
                 ("insert into sqlite_sequence(name, seq) values('T_PendingWrite', " + sequence + ")")
                     .c_str(),
                 nullptr, nullptr, nullptr) != SQLITE_OK)) {
            fail();
        }
    }
    for (TJournalEntry& entry : entries) {
        const TIssueCardRecord& r = entry.Record;
        const bool record = entry.Kind == TJournalEntry::TKind::IssueCardRecord;
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        sqlite3_bind_text(insert_, 1, KindText(entry.Kind), -1, SQLITE_STATIC);
        BindText(insert_, 2, r.RoomNo);
        BindTime(insert_, 3, r.LastCheckInTime);
        if (record) {
            BindText(insert_, 4, r.RegisterId);
            BindText(insert_, 5, r.CardNo);
            sqlite3_bind_int(insert_, 6, r.CardType);
            BindTime(insert_, 7, r.CheckInTime);
            BindTime(insert_, 8, r.CheckOutTime);
            sqlite3_bind_int(insert_, 9, r.IsCopy ? 1 : 0);
            BindText(insert_, 10, r.GuestName);
            BindTime(insert_, 11, r.OpratingTime);
        }
        BindText(insert_, 12, stamp);
        if (sqlite3_step(insert_) != SQLITE_DONE) {
            fail();
        }
        entry.Seq = sqlite3_last_insert_rowid(db_);
    }
    sqlite3_reset(insert_);
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail();
    }
    for (const TJournalEntry& entry : entries) {
        lastSeq_ = std::max(lastSeq_, entry.Seq);
    }
}

void TRecordJournal::Remove(const std::vector<int64_t>& seqs) {
    if (seqs.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    const auto fail = [&] {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_reset(remove_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw EJournalError("记录暂存文件" + FileName + "无法写入: " + message);
    };
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail();
    }
    for (const int64_t seq : seqs) {
        sqlite3_reset(remove_);
        sqlite3_bind_int64(remove_, 1, seq);
        if (sqlite3_step(remove_) != SQLITE_DONE) {
            fail();
        }
    }
    sqlite3_reset(remove_);
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail();
    }
}

void TRecordJournal::MoveToRefused(int64_t seq, const TRefusedWrite& refused) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    const auto fail = [&] {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw EJournalError("记录暂存文件" + FileName + "无法写入: " + message);
    };
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, InsertRefusedSql, -1, &raw, nullptr) != SQLITE_OK) {
        fail();
    }
    TOwnedStatement insert(raw);
    const TIssueCardRecord& r = refused.Entry.Record;
    const bool record = refused.Entry.Kind == TJournalEntry::TKind::IssueCardRecord;
    sqlite3_bind_text(raw, 1, KindText(refused.Entry.Kind), -1, SQLITE_STATIC);
    BindText(raw, 2, r.RoomNo);
    BindTime(raw, 3, r.LastCheckInTime);
    if (record) {
        BindText(raw, 4, r.RegisterId);
        BindText(raw, 5, r.CardNo);
        sqlite3_bind_int(raw, 6, r.CardType);
        BindTime(raw, 7, r.CheckInTime);
        BindTime(raw, 8, r.CheckOutTime);
        sqlite3_bind_int(raw, 9, r.IsCopy ? 1 : 0);
        BindText(raw, 10, r.GuestName);
        BindTime(raw, 11, r.OpratingTime);
    }
    sqlite3_bind_int64(raw, 12, seq);
    BindText(raw, 13, DateTimeToStoreText(refused.RefusedAt));
    BindText(raw, 14, refused.Reason);
    sqlite3_bind_int(raw, 15, refused.Substituted ? 1 : 0);
    sqlite3_bind_int(raw, 16, refused.AnswersLookups ? 1 : 0);
    if (sqlite3_step(raw) != SQLITE_DONE) {
        fail();
    }
    insert.reset();
    if (seq != 0) {
        if (sqlite3_prepare_v2(db_, RemoveSql, -1, &raw, nullptr) != SQLITE_OK) {
            fail();
        }
        TOwnedStatement remove(raw);
        sqlite3_bind_int64(raw, 1, seq);
        if (sqlite3_step(raw) != SQLITE_DONE) {
            fail();
        }
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail();
    }
}

std::vector<TRefusedWrite> TRecordJournal::LoadRefused() {
    std::lock_guard lock(mutex_);
    return ReadRefusedWrites(db_, FileName);
}

void TRecordJournal::ReleaseRefusedRoomTimes(const std::vector<std::string>& rooms) {
    if (rooms.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    const auto fail = [&] {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw EJournalError("记录暂存文件" + FileName + "无法写入: " + message);
    };
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, ReleaseRoomSql, -1, &raw, nullptr) != SQLITE_OK) {
        fail();
    }
    TOwnedStatement release(raw);
    for (const std::string& room : rooms) {
        sqlite3_reset(raw);
        BindText(raw, 1, room);
        if (sqlite3_step(raw) != SQLITE_DONE) {
            fail();
        }
    }
    release.reset();
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail();
    }
}
