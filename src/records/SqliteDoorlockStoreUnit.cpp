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

constexpr const char* FindRecordSql =
    "select 1 from T_IssueCardRecord where RegisterId=:RegisterId and CardNo=:CardNo and RoomNo=:RoomNo "
    "and OpratingTime=:OpratingTime limit 1";

// Every column the store writes or reads; preparing these finds a missing table or column at opening.
constexpr const char* SchemaChecks[] = {
    "select RoomNo, LastCheckInTime from T_Room where 0",
    "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, "
    "GuestName, OpratingTime from T_IssueCardRecord where 0",
};

// The columns the store writes. A NOT NULL column beside them is a schema that turns every row down.
constexpr std::string_view WrittenColumns[] = {"RoomNo",    "LastCheckInTime", "RegisterId",   "CardNo",
                                               "CardType",  "CheckInTime",     "CheckOutTime", "IsCopy",
                                               "GuestName", "OpratingTime"};

// Whether SQLite's "NOT NULL constraint failed: TABLE.COLUMN" names a column that the store writes.
bool NamesWrittenColumn(std::string_view message) {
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
    switch (result & 0xff) {
    case SQLITE_CONSTRAINT:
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
    const std::string_view text(header + 4,
                                static_cast<size_t>(std::max<std::streamsize>(file.gcount() - 4, 0)));
    for (const std::string_view signature : JetSignatures) {
        if (text.substr(0, signature.size()) == signature) {
            return true;
        }
    }
    return false;
}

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

class TSqliteDoorlockStore::TStatement {
public:
    TStatement(sqlite3* db, const char* sql) : db_(db) {
        const int result = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
        if (result != SQLITE_OK) {
            throw EDatabaseError(sqlite3_errmsg(db), RefusalOf(result, db));
        }
    }
    ~TStatement() { sqlite3_finalize(statement_); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    // Closes what a previous use left open; harmless when nothing is.
    void Reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    void BindText(const char* name, const std::string& value) {
        Check(sqlite3_bind_text(statement_, Index(name), value.data(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT));
    }
    void BindInteger(const char* name, int64_t value) {
        Check(sqlite3_bind_int64(statement_, Index(name), value));
    }
    void BindDateTime(const char* name, TDateTime value) { BindText(name, DateTimeToStoreText(value)); }
    void BindDateTimeOrNull(const char* name, TDateTime value) {
        if (value == 0) {
            Check(sqlite3_bind_null(statement_, Index(name)));
        } else {
            BindDateTime(name, value);
        }
    }

    // True while a row is there to read.
    bool Step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result == SQLITE_DONE) {
            return false;
        }
        throw EDatabaseError(sqlite3_errmsg(db_), RefusalOf(result, db_));
    }

    TDateTime ColumnDateTime(int column) {
        switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_NULL:
            return 0;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement_, column);
        default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
            const std::string_view value(text == nullptr ? "" : text,
                                         static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
            try {
                return StoreTextToDateTime(value);
            } catch (const EConvertError&) {
                throw EDatabaseError("记录库中的时间'" + std::string(value) + "'不是日期时间", TRefusal::Row);
            }
        }
        }
    }

private:
    int Index(const char* name) {
        const int index = sqlite3_bind_parameter_index(statement_, name);
        if (index == 0) {
            throw EDatabaseError(std::string("语句中没有参数") + name);
        }
        return index;
    }
    void Check(int result) {
        if (result != SQLITE_OK) {
            throw EDatabaseError(sqlite3_errmsg(db_), RefusalOf(result, db_));
        }
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Resets the statement when an operation ends, however it ends, so no read lock outlives it.
namespace {
template <typename T> struct TResetOnExit {
    T& statement;
    ~TResetOnExit() { statement.Reset(); }
};
} // namespace

TSqliteDoorlockStore::TSqliteDoorlockStore(std::string fileName) : fileName_(std::move(fileName)) {}

std::unique_ptr<TDoorlockStore> TSqliteDoorlockStore::NewConnection() const {
    return std::make_unique<TSqliteDoorlockStore>(fileName_);
}

TSqliteDoorlockStore::~TSqliteDoorlockStore() {
    Close();
}

bool TSqliteDoorlockStore::IsOpen() const {
    return db_ != nullptr && FileIdentity(fileName_) == identity_;
}

void TSqliteDoorlockStore::Close() {
    select_.reset();
    update_.reset();
    insertRoom_.reset();
    insertRecord_.reset();
    findRecord_.reset();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void TSqliteDoorlockStore::Open() {
    Close();
    const std::optional<TFileIdentity> identity = FileIdentity(fileName_);
    if (!identity) {
        throw EDatabaseError("无法打开记录库 " + fileName_ + ": " + std::strerror(errno) +
                             "(可用 doorlock-newdb 新建空记录库)");
    }
    sqlite3* db = nullptr;
    // Never created here: a missing file is a fault of the installation, not an empty store.
    const int opened =
        sqlite3_open_v2(fileName_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
        sqlite3_close_v2(db);
        throw EDatabaseError("无法打开记录库 " + fileName_ + ": " + message);
    }
    sqlite3_busy_timeout(db, busyTimeoutMs_);
    sqlite3_extended_result_codes(db, 1);
    // A record whose request was answered must survive a crash of the program and of the machine: the
    // write-ahead log is synced at every commit.
    char* error = nullptr;
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, &error) !=
        SQLITE_OK) {
        const bool notDatabase = (sqlite3_errcode(db) & 0xff) == SQLITE_NOTADB;
        std::string message = error != nullptr ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        sqlite3_close_v2(db);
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
    db_ = db;
    identity_ = *identity;
    CheckSchema();
}

void TSqliteDoorlockStore::CheckSchema() {
    for (const char* sql : SchemaChecks) {
        sqlite3_stmt* statement = nullptr;
        const int result = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        sqlite3_finalize(statement);
        if (result != SQLITE_OK) {
            throw EDatabaseError("记录库 " + fileName_ + " 缺少服务器所需的表或列: " + sqlite3_errmsg(db_));
        }
    }
}

TSqliteDoorlockStore::TStatement& TSqliteDoorlockStore::Prepare(std::unique_ptr<TStatement>& slot,
                                                                const char* sql) {
    if (db_ == nullptr) {
        throw EDatabaseError("记录库 " + fileName_ + " 未打开");
    }
    if (!slot) {
        slot = std::make_unique<TStatement>(db_, sql);
    }
    slot->Reset();
    return *slot;
}

TDateTime TSqliteDoorlockStore::GetLastCheckInTime(const std::string& RoomNo) {
    TStatement& query = Prepare(select_, SelectRoomSql);
    const TResetOnExit<TStatement> reset{query};
    query.BindText(":RoomNo", RoomNo);
    return query.Step() ? query.ColumnDateTime(0) : 0;
}

int64_t TSqliteDoorlockStore::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
    TStatement& query = Prepare(update_, UpdateRoomSql);
    const TResetOnExit<TStatement> reset{query};
    query.BindDateTime(":LastCheckInTime", LastCheckInTime);
    query.BindText(":RoomNo", RoomNo);
    query.Step();
    return sqlite3_changes64(db_);
}

bool TSqliteDoorlockStore::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    TStatement& query = Prepare(insertRoom_, InsertRoomSql);
    const TResetOnExit<TStatement> reset{query};
    query.BindText(":RoomNo", RoomNo);
    query.BindDateTime(":LastCheckInTime", LastCheckInTime);
    query.Step();
    return true;
}

void TSqliteDoorlockStore::AddIssueCardRecord(const TIssueCardRecord& record) {
    TStatement& query = Prepare(insertRecord_, InsertRecordSql);
    const TResetOnExit<TStatement> reset{query};
    query.BindText(":RegisterId", record.RegisterId);
    query.BindText(":CardNo", record.CardNo);
    query.BindText(":RoomNo", record.RoomNo);
    query.BindInteger(":CardType", record.CardType);
    query.BindDateTimeOrNull(":LastCheckInTime", record.LastCheckInTime);
    query.BindDateTime(":CheckInTime", record.CheckInTime);
    query.BindDateTime(":CheckOutTime", record.CheckOutTime);
    query.BindInteger(":IsCopy", record.IsCopy ? 1 : 0);
    query.BindText(":GuestName", record.GuestName);
    query.BindDateTime(":OpratingTime", record.OpratingTime);
    query.Step();
}

bool TSqliteDoorlockStore::HasIssueCardRecord(const TIssueCardRecord& record) {
    TStatement& query = Prepare(findRecord_, FindRecordSql);
    const TResetOnExit<TStatement> reset{query};
    query.BindText(":RegisterId", record.RegisterId);
    query.BindText(":CardNo", record.CardNo);
    query.BindText(":RoomNo", record.RoomNo);
    query.BindDateTime(":OpratingTime", record.OpratingTime);
    return query.Step();
}

void TSqliteDoorlockStore::BeginBatch() {
    if (db_ == nullptr) {
        throw EDatabaseError("记录库 " + fileName_ + " 未打开");
    }
    // The write lock is taken at once, so a database held by another program fails here, before any row.
    const int result = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        throw EDatabaseError(sqlite3_errmsg(db_));
    }
}

void TSqliteDoorlockStore::CommitBatch() {
    const int result = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db_);
        RollbackBatch();
        throw EDatabaseError(message);
    }
}

void TSqliteDoorlockStore::RollbackBatch() noexcept {
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void TSqliteDoorlockStore::SetWaitLimit(std::chrono::milliseconds limit) {
    busyTimeoutMs_ =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), SqliteBusyTimeoutMs));
    if (db_ != nullptr) {
        sqlite3_busy_timeout(db_, busyTimeoutMs_);
    }
}

std::string DateTimeToStoreText(TDateTime value) {
    const TDateTimeFields f = DecodeDateTime(value);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.Year, f.Month, f.Day, f.Hour,
                  f.Minute, f.Second, f.Millisecond);
    return text;
}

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
            return fail();
        }
    }
    double days = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(days)) {
        return fail();
    }
    return days;
}
