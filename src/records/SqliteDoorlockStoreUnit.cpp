/*
 * Keeps room times and issue-card records in a SQLite file and turns SQLite's errors into
 * EDatabaseError, telling a refused row from a refusing store. Open checks the file, sets the
 * connection up and then the schema; each operation then takes its statement from Prepare, binds
 * by name, steps it and resets it on the way out. BeginBatch and CommitBatch put several
 * operations into one transaction. Times are written as fixed-width text and read back from text,
 * numbers or NULL. The object holds no lock of its own and opens SQLite with NOMUTEX, so its
 * callers must keep calls from overlapping.
 */
#include "records/SqliteDoorlockStoreUnit.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sqlite3.h>

namespace {

constexpr const char* SelectRoomSql = "select LastCheckInTime from T_Room where RoomNo=:RoomNo";
constexpr const char* UpdateRoomSql =
    "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo";
constexpr const char* InsertRoomSql =
    "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)";
constexpr const char* InsertRecordSql =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime)\r\n"
    " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, :CheckOutTime, "
    ":IsCopy, :GuestName, :OpratingTime)";

// OpratingTime is compared as text, so the lookup has to bind it through the same conversion as
// the insert; a different format would miss records that are there.
constexpr const char* FindRecordSql =
    "select 1 from T_IssueCardRecord where RegisterId=:RegisterId and CardNo=:CardNo and RoomNo=:RoomNo "
    "and OpratingTime=:OpratingTime limit 1";

// The columns the store writes. A NOT NULL column beside them is a schema that turns every row down.
constexpr std::string_view WrittenColumns[] = {"RoomNo",    "LastCheckInTime", "RegisterId",   "CardNo",
                                               "CardType",  "CheckInTime",     "CheckOutTime", "IsCopy",
                                               "GuestName", "OpratingTime"};

// Whether SQLite's "NOT NULL constraint failed: TABLE.COLUMN" names a column that the store writes.
bool NamesWrittenColumn(std::string_view message) {
    // "NOT NULL constraint failed: T_Room.RoomNo" leaves "RoomNo"; a message without a dot is
    // compared whole. Case is ignored because SQLite's column names are case-insensitive, so a
    // schema may spell them differently.
    const size_t dot = message.rfind('.');
    const std::string_view column = dot == std::string_view::npos ? message : message.substr(dot + 1);
    for (const std::string_view written : WrittenColumns) {
        if (column.size() == written.size() &&
            std::equal(column.begin(), column.end(), written.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

// What the database turned down: a row (a key, a check, a value too big), or the store as a whole (SQLite's
// generic error is a missing table or column, or a file of another schema); nothing when it was busy,
// locked or unreadable.
TRefusal RefusalOf(int result, sqlite3* db) {
    // The low byte is the primary code, the rest the detail: SQLITE_CONSTRAINT_NOTNULL is 1299,
    // and 1299 & 0xff is 19, SQLITE_CONSTRAINT. The full value is still needed below to tell NOT
    // NULL from the other constraints.
    switch (result & 0xff) {
    case SQLITE_CONSTRAINT:
        // A NULL in a column the store writes comes from this row's own values. In a column it
        // does not write, the next row would fail the same way, so the store as a whole is at
        // fault.
        return result == SQLITE_CONSTRAINT_NOTNULL && !NamesWrittenColumn(sqlite3_errmsg(db))
                   ? TRefusal::Store
                   : TRefusal::Row;
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
        return TRefusal::Row;
    case SQLITE_ERROR:
    case SQLITE_RANGE:
    case SQLITE_AUTH:
        return TRefusal::Store;
    default:
        return TRefusal::None;
    }
}

// The first bytes of a Jet (Access) database: a version number, then this text.
constexpr std::string_view JetSignatures[] = {"Standard Jet DB", "Standard ACE DB"};

bool IsJetFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char header[20] = {};
    file.read(header, sizeof header);
    // Skips the 4 bytes of the version number, which leaves 16 for the 15-character signatures. A
    // file that is shorter or cannot be read gives a count below 0, raised to 0, and the empty
    // text matches neither signature.
    const std::string_view text(header + 4,
                                static_cast<size_t>(std::max<std::streamsize>(file.gcount() - 4, 0)));
    for (const std::string_view signature : JetSignatures) {
        if (text.substr(0, signature.size()) == signature) {
            return true;
        }
    }
    return false;
}

// Clears ok on a failure and leaves it alone otherwise, so a caller can read several fields in a
// row and test ok once at the end. Signs and spaces are refused as well as letters.
int ParseDigits(std::string_view text, size_t at, size_t count, bool& ok) {
    int value = 0;
    if (at + count > text.size()) {
        ok = false;
        return 0;
    }
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            ok = false;
            return 0;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

namespace {

// The statement helpers of the store: errors as EDatabaseError, with what the database turned down.
void Check(const TSqliteStatement& statement, int result) {
    if (result != SQLITE_OK) {
        sqlite3* db = sqlite3_db_handle(statement.Get());
        throw EDatabaseError(sqlite3_errmsg(db), RefusalOf(result, db));
    }
}

int Index(const TSqliteStatement& statement, const char* name) {
    const int index = statement.ParameterIndex(name);
    // SQLite numbers parameters from 1 and returns 0 for an unknown name, so a mismatch between a
    // name here and the SQL text is reported instead of leaving the parameter NULL.
    if (index == 0) {
        throw EDatabaseError(std::string("语句中没有参数") + name);
    }
    return index;
}

void BindText(TSqliteStatement& statement, const char* name, const std::string& value) {
    Check(statement, statement.BindText(Index(statement, name), value));
}

void BindInteger(TSqliteStatement& statement, const char* name, int64_t value) {
    Check(statement, statement.BindInt64(Index(statement, name), value));
}

void BindDateTime(TSqliteStatement& statement, const char* name, TDateTime value) {
    BindText(statement, name, DateTimeToStoreText(value));
}

// The counterpart of ColumnDateTime, which reads NULL back as 0: "no time" survives the round trip
// without becoming a date.
void BindDateTimeOrNull(TSqliteStatement& statement, const char* name, TDateTime value) {
    if (value == 0) {
        Check(statement, statement.BindNull(Index(statement, name)));
    } else {
        BindDateTime(statement, name, value);
    }
}

// True while a row is there to read.
bool Step(TSqliteStatement& statement) {
    const int result = statement.Step();
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    sqlite3* db = sqlite3_db_handle(statement.Get());
    throw EDatabaseError(sqlite3_errmsg(db), RefusalOf(result, db));
}

// Goes by the type of the stored value, not of the column, since SQLite lets them differ from row
// to row. Numbers are taken as TDateTime days as they stand; anything else is read as text.
TDateTime ColumnDateTime(const TSqliteStatement& statement, int column) {
    switch (statement.ColumnType(column)) {
    case SQLITE_NULL:
        return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return statement.ColumnDouble(column);
    default: {
        const std::string value = statement.ColumnText(column);
        try {
            return StoreTextToDateTime(value);
        } catch (const EConvertError&) {
            // Marked as a row's fault: the database did answer, and only this value cannot be
            // read.
            throw EDatabaseError("记录库中的时间'" + value + "'不是日期时间", TRefusal::Row);
        }
    }
    }
}

// Resets the statement when an operation ends, however it ends, so no read lock outlives it.
struct TResetOnExit {
    TSqliteStatement& statement;
    ~TResetOnExit() { statement.Reset(); }
};

} // namespace

TSqliteDoorlockStore::TSqliteDoorlockStore(std::string fileName) : fileName_(std::move(fileName)) {}

// Shares nothing but the file name: the new store is still closed and has its own statements and
// wait limit.
std::unique_ptr<TDoorlockStore> TSqliteDoorlockStore::NewConnection() const {
    return std::make_unique<TSqliteDoorlockStore>(fileName_);
}

TSqliteDoorlockStore::~TSqliteDoorlockStore() {
    Close();
}

bool TSqliteDoorlockStore::IsOpen() const {
    if (!db_) {
        return false;
    }
    // Compares the file now at the path with the one opened. If it was removed or replaced, the
    // store counts as closed, so EnsureStoreOpen opens it anew instead of going on with a file
    // that is no longer at that path.
    const TResult<TFileIdentity> atPath = FileIdentity(fileName_);
    return atPath && atPath.Value() == identity_;
}

void TSqliteDoorlockStore::Close() {
    // Statements go before their connection, because SQLite does not fully close one that still
    // has statements. It also leaves the slots empty, so Prepare builds them again for the next
    // connection.
    for (TSqliteStatement* statement : {&select_, &update_, &insertRoom_, &insertRecord_, &findRecord_}) {
        statement->Finalize();
    }
    db_.Close();
}

void TSqliteDoorlockStore::Open() {
    Close();
    // Taken before the file is opened: if another file takes its place in between, IsOpen sees a
    // mismatch and the store is opened again. Taken afterwards, the new file's identity could be
    // recorded for a handle on the old one.
    const TResult<TFileIdentity> identity = FileIdentity(fileName_);
    if (!identity) {
        throw EDatabaseError("无法打开记录库 " + fileName_ + ": " + identity.Why() +
                             "(可用 doorlock-newdb 新建空记录库)");
    }
    TSqliteConnection connection;
    // Never created here: a missing file is a fault of the installation, not an empty store.
    const int opened = connection.Open(fileName_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    sqlite3* db = connection.Get();
    if (opened != SQLITE_OK) {
        // There is no handle when SQLite could not allocate one; the text then comes from the
        // result code alone.
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
        throw EDatabaseError("无法打开记录库 " + fileName_ + ": " + message);
    }
    sqlite3_busy_timeout(db, busyTimeoutMs_);
    // Without extended codes a constraint failure would arrive as plain SQLITE_CONSTRAINT, and
    // RefusalOf could not recognise NOT NULL.
    sqlite3_extended_result_codes(db, 1);
    // A record whose request was answered must survive a crash of the program and of the machine: the
    // write-ahead log is synced at every commit.
    char* error = nullptr;
    // SQLite reads the file only when a statement needs it, so a file that is no database passes
    // the open above and fails here. The busy timeout is already set because the change to WAL may
    // have to wait for a lock.
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, &error) !=
        SQLITE_OK) {
        // The code and the message are both taken before the connection is closed, since they
        // belong to its handle.
        const bool notDatabase = (sqlite3_errcode(db) & 0xff) == SQLITE_NOTADB;
        std::string message = error != nullptr ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        connection.Close();
        // Only now is the file read by a handle of our own: closing a handle drops every lock this process
        // holds on the file, also those of a connection of ours that has it open.
        if (notDatabase && IsJetFile(fileName_)) {
            throw EDatabaseError(
                "记录库 " + fileName_ +
                " 是其他安装留下的 Jet (Microsoft Access) 数据库，本服务器的记录保存在 SQLite "
                "数据库中(可用 doorlock-newdb 新建空记录库)");
        }
        if (notDatabase) {
            throw EDatabaseError("记录库 " + fileName_ + " 不是 SQLite 数据库: " + message);
        }
        throw EDatabaseError("无法打开记录库 " + fileName_ + ": " + message);
    }
    // The connection is handed over only once it is set up, but before the schema check. When
    // CheckSchema throws, the store is therefore open, which is how EnsureStoreOpen tells a
    // missing table from a database that cannot be opened.
    db_ = std::move(connection);
    identity_ = identity.Value();
    CheckSchema();
}

void TSqliteDoorlockStore::CheckSchema() {
    for (const char* sql : SqliteStoreSchemaChecks) {
        // Preparing makes SQLite resolve the table and column names without running anything; each
        // statement is dropped at the end of its check.
        if (TSqliteStatement statement; statement.Prepare(db_.Get(), sql) != SQLITE_OK) {
            throw EDatabaseError("记录库 " + fileName_ + " 缺少服务器所需的表或列: " + db_.ErrorMessage());
        }
    }
}

TSqliteStatement& TSqliteDoorlockStore::Prepare(TSqliteStatement& slot, const char* sql) {
    if (!db_) {
        throw EDatabaseError("记录库 " + fileName_ + " 未打开");
    }
    // Prepared on first use and kept until Close, so a missing table fails just the operations
    // that need it.
    if (!slot) {
        if (const int result = slot.Prepare(db_.Get(), sql, SQLITE_PREPARE_PERSISTENT); result != SQLITE_OK) {
            throw EDatabaseError(db_.ErrorMessage(), RefusalOf(result, db_.Get()));
        }
    }
    // SQLite refuses to bind values to a statement that is in the middle of a run.
    slot.Reset();
    return slot;
}

TDateTime TSqliteDoorlockStore::GetLastCheckInTime(const std::string& RoomNo) {
    TSqliteStatement& query = Prepare(select_, SelectRoomSql);
    const TResetOnExit reset{query};
    BindText(query, ":RoomNo", RoomNo);
    // 0 stands for a missing row as well as for a row without a time.
    return Step(query) ? ColumnDateTime(query, 0) : 0;
}

int64_t TSqliteDoorlockStore::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
    TSqliteStatement& query = Prepare(update_, UpdateRoomSql);
    const TResetOnExit reset{query};
    BindDateTime(query, ":LastCheckInTime", LastCheckInTime);
    BindText(query, ":RoomNo", RoomNo);
    Step(query);
    // Counts the rows matched, even where the time was already the same, so 0 means that the room
    // has no row yet.
    return sqlite3_changes64(db_.Get());
}

bool TSqliteDoorlockStore::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    TSqliteStatement& query = Prepare(insertRoom_, InsertRoomSql);
    const TResetOnExit reset{query};
    BindText(query, ":RoomNo", RoomNo);
    BindDateTime(query, ":LastCheckInTime", LastCheckInTime);
    Step(query);
    // A failed insert, such as a duplicate key, throws from Step and does not get here.
    return true;
}

void TSqliteDoorlockStore::AddIssueCardRecord(const TIssueCardRecord& record) {
    TSqliteStatement& query = Prepare(insertRecord_, InsertRecordSql);
    const TResetOnExit reset{query};
    BindText(query, ":RegisterId", record.RegisterId);
    BindText(query, ":CardNo", record.CardNo);
    BindText(query, ":RoomNo", record.RoomNo);
    BindInteger(query, ":CardType", record.CardType);
    // The one time of a record that may be absent: 0 is stored as NULL, while the other three are
    // written as text whatever their value.
    BindDateTimeOrNull(query, ":LastCheckInTime", record.LastCheckInTime);
    BindDateTime(query, ":CheckInTime", record.CheckInTime);
    BindDateTime(query, ":CheckOutTime", record.CheckOutTime);
    BindInteger(query, ":IsCopy", record.IsCopy ? 1 : 0);
    BindText(query, ":GuestName", record.GuestName);
    BindDateTime(query, ":OpratingTime", record.OpratingTime);
    Step(query);
}

bool TSqliteDoorlockStore::HasIssueCardRecord(const TIssueCardRecord& record) {
    TSqliteStatement& query = Prepare(findRecord_, FindRecordSql);
    const TResetOnExit reset{query};
    BindText(query, ":RegisterId", record.RegisterId);
    BindText(query, ":CardNo", record.CardNo);
    BindText(query, ":RoomNo", record.RoomNo);
    BindDateTime(query, ":OpratingTime", record.OpratingTime);
    // A row means found, as the query selects a constant and stops at the first match.
    return Step(query);
}

void TSqliteDoorlockStore::BeginBatch() {
    if (!db_) {
        throw EDatabaseError("记录库 " + fileName_ + " 未打开");
    }
    // The write lock is taken at once, so a database held by another program fails here, before any row.
    if (db_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) {
        throw EDatabaseError(db_.ErrorMessage());
    }
}

void TSqliteDoorlockStore::CommitBatch() {
    if (db_.Exec("COMMIT") != SQLITE_OK) {
        // Copied first, because the rollback is a call on the same connection and replaces its
        // error text.
        const std::string message = db_.ErrorMessage();
        // A COMMIT that fails as busy leaves the transaction open, and the next BEGIN IMMEDIATE
        // would then fail inside it.
        RollbackBatch();
        throw EDatabaseError(message);
    }
}

void TSqliteDoorlockStore::RollbackBatch() noexcept {
    // Autocommit is 0 only inside a transaction. SQLite ends one by itself on some errors, such as
    // a full disk, and a ROLLBACK would then be an error of its own. On a closed store this does
    // nothing.
    if (db_ && sqlite3_get_autocommit(db_.Get()) == 0) {
        db_.Exec("ROLLBACK");
    }
}

void TSqliteDoorlockStore::SetWaitLimit(std::chrono::milliseconds limit) {
    // Kept for the next Open as well as applied to an open connection, so it may be called before
    // or after Open. The minimum is taken in the wide type, so a very long limit cannot overflow
    // the int.
    busyTimeoutMs_ =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), SqliteBusyTimeoutMs));
    if (db_) {
        sqlite3_busy_timeout(db_.Get(), busyTimeoutMs_);
    }
}

std::string DateTimeToStoreText(TDateTime value) {
    const TDateTimeFields f = DecodeDateTime(value);
    // Each card's records take several of these: the usual fields are put digit by digit, as the format below
    // puts them.
    const auto within = [](int field, int last) { return field >= 0 && field <= last; };
    // The bounds keep each field within its width in the template, as put does not check. A
    // negative or wider field goes to snprintf instead.
    if (within(f.Year, 9999) && within(f.Month, 99) && within(f.Day, 99) && within(f.Hour, 99) &&
        within(f.Minute, 99) && within(f.Second, 99) && within(f.Millisecond, 999)) {
        std::string text = "0000-00-00 00:00:00.000";
        // Writes a field from its last digit leftwards, end being the index just past it, and
        // leaves the template's zeros in front: put(23, 45) gives ".045", and a field of 0 writes
        // nothing.
        const auto put = [&text](std::size_t end, int field) {
            for (std::size_t at = end; field != 0; field /= 10) {
                text[--at] = static_cast<char>('0' + field % 10);
            }
        };
        put(4, f.Year);
        put(7, f.Month);
        put(10, f.Day);
        put(13, f.Hour);
        put(16, f.Minute);
        put(19, f.Second);
        put(23, f.Millisecond);
        return text;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.Year, f.Month, f.Day, f.Hour,
                  f.Minute, f.Second, f.Millisecond);
    return text;
}

// Reads an empty text as 0, a date with its time, or a plain number of days. A date alone, such as
// "2024-05-01", is refused: it is too short for the first form, and as a number it stops at the
// first dash.
TDateTime StoreTextToDateTime(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto fail = [text]() -> TDateTime {
        throw EConvertError("'" + std::string(text) + "'不是有效的日期时间");
    };
    if (text.size() >= 19 && text[4] == '-' && text[7] == '-' && (text[10] == ' ' || text[10] == 'T') &&
        text[13] == ':' && text[16] == ':') {
        bool ok = true;
        TDateTimeFields f;
        f.Year = ParseDigits(text, 0, 4, ok);
        f.Month = ParseDigits(text, 5, 2, ok);
        f.Day = ParseDigits(text, 8, 2, ok);
        f.Hour = ParseDigits(text, 11, 2, ok);
        f.Minute = ParseDigits(text, 14, 2, ok);
        f.Second = ParseDigits(text, 17, 2, ok);
        if (text.size() > 19) {
            // Takes off the 19 characters up to the seconds and the dot. A text ending in ".5" has
            // 1 digit, and 5 is scaled to 50 and then 500 ms; a bare dot has 0 digits and is
            // refused.
            const size_t digits = text.size() - 20;
            if (text[19] != '.' || digits < 1 || digits > 3) {
                return fail();
            }
            f.Millisecond = ParseDigits(text, 20, digits, ok);
            for (size_t i = digits; i < 3; ++i) {
                f.Millisecond *= 10;
            }
        }
        if (!ok) {
            return fail();
        }
        try {
            return EncodeDateTime(f);
        } catch (const EConvertError&) {
            // Digits that form no real date fail like any other bad text, with the whole text in
            // the message.
            return fail();
        }
    }
    double days = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
    // The number must take up the whole text, so trailing characters are refused. from_chars also
    // accepts "inf" and "nan", which isfinite turns away.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(days)) {
        return fail();
    }
    return days;
}
