/*
 * Reads the record store from an SQLite file, turning failures into ERecordsError with an exit
 * code. The constructor checks the file, opens it read-only, begins a transaction and tests the
 * schema, so a finished reader is ready for queries. Each query builds its where clause from the
 * filter and then binds the same conditions, and its rows become records or counts with times in
 * canonical form. The transaction stays open until the reader is destroyed.
 */
#include "RecordReaderUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// ForEachCard reads these columns by position, so a change of order here must be made there too.
constexpr const char* CardColumns = "RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                                    "CheckOutTime, IsCopy, GuestName, OpratingTime";

// The exit code a failure of SQLite stands for.
int ExitCodeOf(int result) {
    // Extended codes are on, and the low byte is the primary code: SQLITE_CANTOPEN_ISDIR is 526,
    // and 526 & 0xff is 14, SQLITE_CANTOPEN.
    switch (result & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_ERROR:
        return ExitNotAStore;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ExitNoStore;
    default:
        return ExitUnavailable;
    }
}

// Past the check at opening, only damage makes the file no store; anything else is of the moment.
void Check(sqlite3* db, int result, const std::string& where) {
    if (result != SQLITE_OK) {
        const int kind = result & 0xff;
        // The message belongs to the connection's latest failed call, so it has to be fetched
        // before the connection is used again.
        throw ERecordsError("cannot read the record store " + where + ": " + sqlite3_errmsg(db),
                            kind == SQLITE_NOTADB || kind == SQLITE_CORRUPT ? ExitNotAStore
                                                                            : ExitUnavailable);
    }
}

// A query of the store, its errors raised as ERecordsError.
class TQuery {
public:
    // Keeps a reference to where, not a copy, so the string must outlive the query; the reader
    // passes its own member.
    TQuery(sqlite3* db, const std::string& sql, const std::string& where) : db_(db), where_(where) {
        Check(db_, statement_.Prepare(db, sql), where_);
    }

    // The name includes its colon, as in the SQL text. Binding keeps a quote in a room number from
    // ending a literal.
    void Bind(const char* name, const std::string& value) {
        Check(db_, statement_.BindText(statement_.ParameterIndex(name), value), where_);
    }
    // True while there is a row to read, false at the end of the result. Any other outcome throws
    // through Check, so a broken read cannot pass for a short result.
    bool Step() {
        const int result = statement_.Step();
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result != SQLITE_DONE) {
            Check(db_, result, where_);
        }
        return false;
    }
    std::string Text(int column) const { return statement_.ColumnText(column); }
    std::optional<int64_t> Integer(int column) const {
        // Keeps a null apart from a stored 0, which CardType needs; callers that want a number add
        // value_or(0).
        if (statement_.ColumnIsNull(column)) {
            return std::nullopt;
        }
        return statement_.ColumnInt64(column);
    }

private:
    sqlite3* db_;
    const std::string& where_;
    TSqliteStatement statement_;
};

// The filter as a where clause over the named parameters that Bind fills in.
std::string WhereClause(const TCardFilter& filter, bool timesOnly) {
    // The constant condition lets each later one start with " and". RoomNo and From together give
    // " where 1 and RoomNo = :RoomNo and OpratingTime >= :From".
    std::string sql = " where 1";
    if (!timesOnly && filter.RoomNo) {
        sql += " and RoomNo = :RoomNo";
    }
    if (filter.From) {
        sql += " and OpratingTime >= :From";
    }
    if (filter.Before) {
        sql += " and OpratingTime < :Before";
    }
    if (!timesOnly) {
        if (filter.RegisterId) {
            sql += " and RegisterId = :RegisterId";
        }
        if (filter.Kind == TCardKind::New) {
            // A null IsCopy counts as a new card, as it does when ForEachCard fills the record, so
            // the SQL and TCardFilter::Matches agree.
            sql += " and coalesce(IsCopy, 0) = 0";
        } else if (filter.Kind == TCardKind::Copies) {
            sql += " and coalesce(IsCopy, 0) <> 0";
        }
        if (filter.FailedOnly) {
            sql += " and CardNo = '0'";
        }
    }
    return sql;
}

// Must test the same conditions as WhereClause. A parameter left unbound is null, and a comparison
// with null matches no row. Kind and FailedOnly are written into the SQL as constants and need no
// value.
void Bind(TQuery& statement, const TCardFilter& filter, bool timesOnly) {
    if (!timesOnly && filter.RoomNo) {
        statement.Bind(":RoomNo", *filter.RoomNo);
    }
    if (filter.From) {
        statement.Bind(":From", *filter.From);
    }
    if (filter.Before) {
        statement.Bind(":Before", *filter.Before);
    }
    if (!timesOnly && filter.RegisterId) {
        statement.Bind(":RegisterId", *filter.RegisterId);
    }
}

class TSqliteRecordReader : public TRecordReader {
public:
    explicit TSqliteRecordReader(const std::string& fileName) : where_(fileName) { Open(fileName); }
    // Ends the read transaction begun in Open. If the constructor throws, this destructor does not
    // run, and the connection member is destroyed on its own.
    ~TSqliteRecordReader() override { db_.Exec("commit"); }

    const std::string& Where() const override { return where_; }

    void ForEachCard(const TCardFilter& filter,
                     const std::function<bool(const TCardRecord&)>& visit) override;
    std::optional<std::string> RoomTime(const std::string& roomNo) override;
    std::vector<TDayCounts> CountByDay(const TCardFilter& filter) override;

private:
    void Open(const std::string& fileName);
    void Exec(const char* sql);

    const std::string where_;
    TSqliteConnection db_;
};

void TSqliteRecordReader::Open(const std::string& fileName) {
    struct stat status {};
    // Asked before SQLite opens the file, so that the message can carry the system's own reason.
    if (stat(fileName.c_str(), &status) != 0) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        throw ERecordsError("cannot open the record store " + where_ + ": " + std::strerror(error) +
                                (error == ENOENT ? " (doorlock-newdb makes an empty one)" : ""),
                            ExitNoStore);
    }
    if (!S_ISREG(status.st_mode)) {
        throw ERecordsError("the record store " + where_ + " is not a file", ExitNoStore);
    }
    // Read-only: this connection never writes the file, and never turns it into a journal mode of its
    // own choosing.
    const int opened = OpenSqliteReadOnly(fileName, db_);
    if (opened != SQLITE_OK) {
        // Without a connection there is no message to ask for, so the general text of the code is
        // used.
        const std::string message = db_ ? db_.ErrorMessage() : sqlite3_errstr(opened);
        if ((opened & 0xff) == SQLITE_NOTADB) {
            throw ERecordsError("the record store " + where_ + " is not an SQLite database: " + message,
                                ExitNotAStore);
        }
        throw ERecordsError("cannot open the record store " + where_ + ": " + message, ExitCodeOf(opened));
    }
    // One snapshot for every query of the run; readers never hold up a writer in WAL mode.
    Exec("begin");
    // The server's own check: the columns it writes and reads.
    for (const char* check : SqliteStoreSchemaChecks) {
        // The statement is prepared but not run: preparing resolves its tables and columns, so a
        // missing one fails without any row being read.
        const int result = TSqliteStatement().Prepare(db_.Get(), check);
        if (result == SQLITE_OK) {
            continue;
        }
        const std::string message = db_.ErrorMessage();
        if ((result & 0xff) == SQLITE_NOTADB) {
            throw ERecordsError("the record store " + where_ + " is not an SQLite database: " + message,
                                ExitNotAStore);
        }
        // At this point a plain error means that the SQL does not fit the schema: the file is a
        // database, but of another kind.
        if ((result & 0xff) == SQLITE_ERROR) {
            throw ERecordsError("the record store " + where_ + " is not one of the server's: " + message,
                                ExitNotAStore);
        }
        throw ERecordsError("cannot read the record store " + where_ + ": " + message, ExitCodeOf(result));
    }
}

void TSqliteRecordReader::ForEachCard(const TCardFilter& filter,
                                      const std::function<bool(const TCardRecord&)>& visit) {
    // Of rows with equal times, the higher rowid comes first, which puts the later written one in
    // front.
    TQuery query(db_.Get(),
                 std::string("select ") + CardColumns + " from T_IssueCardRecord" +
                     WhereClause(filter, false) + " order by OpratingTime desc, rowid desc",
                 where_);
    Bind(query, filter, false);
    while (query.Step()) {
        TCardRecord record;
        record.RegisterId = query.Text(0);
        record.CardNo = query.Text(1);
        record.RoomNo = query.Text(2);
        record.CardType = query.Integer(3);
        record.LastCheckInTime = CanonicalStoreTime(query.Text(4));
        record.CheckInTime = CanonicalStoreTime(query.Text(5));
        record.CheckOutTime = CanonicalStoreTime(query.Text(6));
        record.IsCopy = query.Integer(7).value_or(0) != 0;
        record.GuestName = query.Text(8);
        // Put into the same form as the filter's and the report's times, since the merge with the
        // journal compares them as text.
        record.OpratingTime = CanonicalStoreTime(query.Text(9));
        // Rows are read one at a time, so stopping here leaves the rest of the result unread.
        if (!visit(record)) {
            return;
        }
    }
}

// Unlike Check, maps the code through ExitCodeOf, so a plain SQL error here reports that the file
// is no store.
void TSqliteRecordReader::Exec(const char* sql) {
    const int result = db_.Exec(sql);
    if (result != SQLITE_OK) {
        throw ERecordsError("cannot read the record store " + where_ + ": " + db_.ErrorMessage(),
                            ExitCodeOf(result));
    }
}

std::optional<std::string> TSqliteRecordReader::RoomTime(const std::string& roomNo) {
    TQuery query(db_.Get(), "select LastCheckInTime from T_Room where RoomNo = :RoomNo", where_);
    query.Bind(":RoomNo", roomNo);
    // No row means that the room is unknown, which differs from a row whose time is empty.
    if (!query.Step()) {
        return std::nullopt;
    }
    return CanonicalStoreTime(query.Text(0));
}

std::vector<TDayCounts> TSqliteRecordReader::CountByDay(const TCardFilter& filter) {
    // A comparison yields 1 or 0, so its sum counts the rows where it holds. A day with IsCopy
    // values 0, null and 1 gives three cards, two new and one copy.
    TQuery query(db_.Get(),
                 "select substr(OpratingTime, 1, 10) as Day, count(*), sum(coalesce(IsCopy, 0) = 0), "
                 "sum(coalesce(IsCopy, 0) <> 0), sum(CardNo = '0') from T_IssueCardRecord" +
                     WhereClause(filter, true) + " group by Day order by Day",
                 where_);
    Bind(query, filter, true);
    std::vector<TDayCounts> days;
    while (query.Step()) {
        // The values follow the field order of TDayCounts. A sum over nothing but nulls is null
        // and becomes 0, and the last 0 is Pending, which the report adds from the journal.
        days.push_back({query.Text(0), query.Integer(1).value_or(0), query.Integer(2).value_or(0),
                        query.Integer(3).value_or(0), query.Integer(4).value_or(0), 0});
    }
    return days;
}

} // namespace

// The constructor does all the opening, so the caller receives a usable reader or an exception.
std::unique_ptr<TRecordReader> OpenSqliteReader(const std::string& fileName) {
    return std::make_unique<TSqliteRecordReader>(fileName);
}
