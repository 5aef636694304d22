/*
 * Reads issue records, room times and day counts from a PostgreSQL store through a libpq loaded at
 * run time. Opening the reader connects, starts one read-only repeatable-read transaction and
 * checks the tables; the queries that follow run in that transaction, so they agree with each
 * other even while desks keep writing. WhereOf turns a filter into SQL with numbered parameters,
 * ForEachCard streams rows to a visitor, and RoomTime and CountByDay fetch whole results through
 * Query. The destructor ends the transaction and closes the connection.
 */
#include "LibpqUnit.h"
#include "RecordReaderUnit.h"
#include "records/LibpqResultUnit.h"
#include "records/PostgresDoorlockStoreUnit.h"

namespace {

// Times come back in the store's own text form, whatever the session's date style.
#define DOORLOCK_TIME(column) "to_char(" column ", 'YYYY-MM-DD HH24:MI:SS.MS')"

// ForEachCard reads these by position, 0 for RegisterId up to 9 for OpratingTime, so a column
// added or moved here must be matched there.
constexpr const char* CardColumns =
    "RegisterId, CardNo, RoomNo, CardType, " DOORLOCK_TIME("LastCheckInTime") ", " DOORLOCK_TIME(
        "CheckInTime") ", " DOORLOCK_TIME("CheckOutTime") ", IsCopy, GuestName, " DOORLOCK_TIME("OpratingTim"
                                                                                                "e");

// A report over years of records may take a while; a server that stops answering is still given up.
constexpr int StatementTimeoutMs = 120000;

// A result of the loaded libpq, with the tool's reading of its values.
class TResult {
public:
    // Takes ownership: the result is released with the loaded library's PQclear when this object
    // goes.
    explicit TResult(PGresult* result) : result_(result, Libpq().PQclear) {}

    PGresult* Get() const { return result_.Get(); }
    ExecStatusType Status() const { return Libpq().PQresultStatus(Get()); }
    // A null and an empty string both come back as empty text. The value is copied, so it outlives
    // the result.
    std::string Text(int row, int column) const {
        return Libpq().PQgetisnull(Get(), row, column) ? std::string()
                                                       : std::string(Libpq().PQgetvalue(Get(), row, column));
    }
    // Unlike Text, this keeps null apart from a value. Text that does not start with a number
    // makes std::stoll throw, so use it on integer columns.
    std::optional<int64_t> Integer(int row, int column) const {
        if (Libpq().PQgetisnull(Get(), row, column)) {
            return std::nullopt;
        }
        return std::stoll(Libpq().PQgetvalue(Get(), row, column));
    }

private:
    TPgResult result_;
};

// The filter's where clause with $n parameters, and their values.
struct TWhere {
    // The condition that is always true lets each later one start with " and ", whichever of them
    // comes first.
    std::string Sql = " where true";
    std::vector<std::string> Values;

    // The value is stored before the number is taken, because libpq counts parameters from 1. A
    // filter with RoomNo and From gives " where true and RoomNo = $1 and OpratingTime >=
    // $2::timestamp". The cast is chosen by finding "Time" in the condition, so the column's name
    // decides how its value is typed. Values travel apart from the SQL and need no quoting.
    void Add(const std::string& condition, const std::string& value) {
        Values.push_back(value);
        Sql += " and " + condition + "$" + std::to_string(Values.size()) +
               (condition.find("Time") != std::string::npos ? "::timestamp" : "");
    }
};

// With timesOnly set, only the bounds on OpratingTime apply; room, register, kind and failure are
// left out. From is inclusive and Before exclusive, so adjoining periods share no record.
TWhere WhereOf(const TCardFilter& filter, bool timesOnly) {
    TWhere where;
    if (!timesOnly && filter.RoomNo) {
        where.Add("RoomNo = ", *filter.RoomNo);
    }
    if (filter.From) {
        where.Add("OpratingTime >= ", *filter.From);
    }
    if (filter.Before) {
        where.Add("OpratingTime < ", *filter.Before);
    }
    if (!timesOnly) {
        if (filter.RegisterId) {
            where.Add("RegisterId = ", *filter.RegisterId);
        }
        // A null IsCopy counts as a new card. Without coalesce, "not IsCopy" would be null for
        // such a row and it would match neither kind.
        if (filter.Kind == TCardKind::New) {
            where.Sql += " and not coalesce(IsCopy, false)";
        } else if (filter.Kind == TCardKind::Copies) {
            where.Sql += " and coalesce(IsCopy, false)";
        }
        if (filter.FailedOnly) {
            where.Sql += " and CardNo = '0'";
        }
    }
    return where;
}

class TPostgresRecordReader : public TRecordReader {
public:
    // A destructor does not run for an object whose constructor throws, so a connection that Open
    // made before failing has to be closed here.
    explicit TPostgresRecordReader(const std::string& connectionString) {
        try {
            Open(connectionString);
        } catch (...) {
            if (connection_ != nullptr) {
                Libpq().PQfinish(connection_);
            }
            throw;
        }
    }
    // The commit ends the snapshot's transaction, and its result is held just to be freed. The
    // connection is not null here, since Open throws when it gets none.
    ~TPostgresRecordReader() override {
        const TResult committed(Libpq().PQexec(connection_, "commit"));
        Libpq().PQfinish(connection_);
    }

    const std::string& Where() const override { return where_; }

    // Visits matching records newest first until visit returns false. RecordId, where the table
    // has it, settles the order of records with equal times. The connection is busy until the loop
    // ends, so the visitor must not run another query on this reader.
    void ForEachCard(const TCardFilter& filter,
                     const std::function<bool(const TCardRecord&)>& visit) override {
        const TWhere where = WhereOf(filter, false);
        const std::string sql = std::string("select ") + CardColumns + " from T_IssueCardRecord" + where.Sql +
                                " order by OpratingTime desc" + (hasRecordId_ ? ", RecordId desc" : "");
        // These pointers refer to the strings in where.Values, which stays unchanged until the
        // function returns.
        std::vector<const char*> values;
        for (const std::string& value : where.Values) {
            values.push_back(value.c_str());
        }
        if (Libpq().PQsendQueryParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                      values.data(), nullptr, nullptr, 0) == 0) {
            Fail("cannot read the record store on ");
        }
        // Row by row, so that a million records never sit in memory at once.
        Libpq().PQsetSingleRowMode(connection_);
        bool wanted = true;
        std::string error;
        // PQgetResult has to be called until it returns null, or the connection would refuse the
        // next command. For that reason the loop goes on after the visitor has stopped or an error
        // has come.
        while (PGresult* raw = Libpq().PQgetResult(connection_)) {
            const TResult result(raw);
            if (result.Status() == PGRES_SINGLE_TUPLE && wanted) {
                TCardRecord record;
                record.RegisterId = result.Text(0, 0);
                record.CardNo = result.Text(0, 1);
                record.RoomNo = result.Text(0, 2);
                record.CardType = result.Integer(0, 3);
                record.LastCheckInTime = result.Text(0, 4);
                record.CheckInTime = result.Text(0, 5);
                record.CheckOutTime = result.Text(0, 6);
                // Results are asked for in text format, where a boolean is "t" or "f"; a null
                // reads as empty text and so as not a copy.
                record.IsCopy = result.Text(0, 7) == "t";
                record.GuestName = result.Text(0, 8);
                record.OpratingTime = result.Text(0, 9);
                // Once the visitor has seen enough, the rest is only read off the connection (a cancel would
                // end the snapshot's transaction).
                wanted = visit(record);
            } else if (result.Status() != PGRES_TUPLES_OK && result.Status() != PGRES_SINGLE_TUPLE &&
                       wanted) {
                // The error is kept and thrown after the loop, once the connection is drained. In
                // single-row mode a successful query ends with an empty PGRES_TUPLES_OK result,
                // which is no error.
                error = OneLine(Libpq().PQresultErrorMessage(result.Get()));
            }
        }
        if (!error.empty()) {
            throw ERecordsError("cannot read the record store on " + where_ + ": " + error, ExitUnavailable);
        }
    }

    // No value means there is no such room; empty text means the room exists but its time is null.
    std::optional<std::string> RoomTime(const std::string& roomNo) override {
        const TResult result = Query(
            "select " DOORLOCK_TIME("LastCheckInTime") " from T_Room where RoomNo = $1 limit 1", {roomNo});
        if (Libpq().PQntuples(result.Get()) == 0) {
            return std::nullopt;
        }
        return result.Text(0, 0);
    }

    // Days without records give no row. A failed card is counted under new or copies as well: one
    // failed new card adds 1 to the total, to new and to failed. New and copies add up to the
    // total, because a null IsCopy counts as new. The last count stays 0, as the query has none
    // for it.
    std::vector<TDayCounts> CountByDay(const TCardFilter& filter) override {
        const TWhere where = WhereOf(filter, true);
        const TResult result = Query(
            "select to_char(OpratingTime, 'YYYY-MM-DD') as Day, count(*), count(*) filter (where not "
            "coalesce(IsCopy, false)), count(*) filter (where coalesce(IsCopy, false)), count(*) filter "
            "(where CardNo = '0') from T_IssueCardRecord" +
                where.Sql + " group by Day order by Day",
            where.Values);
        std::vector<TDayCounts> days;
        for (int row = 0; row < Libpq().PQntuples(result.Get()); ++row) {
            days.push_back({result.Text(row, 0), result.Integer(row, 1).value_or(0),
                            result.Integer(row, 2).value_or(0), result.Integer(row, 3).value_or(0),
                            result.Integer(row, 4).value_or(0), 0});
        }
        return days;
    }

private:
    void Open(const std::string& connectionString) {
        char* parseError = nullptr;
        // Parsed first just to see whether it can be read; the parsed options are freed unused,
        // and the connection is made from the string itself.
        PQconninfoOption* parsed = Libpq().PQconninfoParse(connectionString.c_str(), &parseError);
        if (parsed == nullptr) {
            // libpq's reason may quote a piece of the string, and so of a password.
            Libpq().PQfreemem(parseError);
            throw ERecordsError("[DoorlockDb] ConnectionString is not a connection string that libpq can "
                                "read; it is not quoted here as it may hold a password",
                                ExitConfig);
        }
        Libpq().PQconninfoFree(parsed);
        // The string comes first, so that the time limit and the encoding after it hold.
        const std::string timeout = std::to_string(PostgresConnectTimeoutSeconds);
        const char* keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name",
                                  nullptr};
        const char* values[] = {connectionString.c_str(), timeout.c_str(), "UTF8", "doorlock-records",
                                nullptr};
        // The final 1 lets libpq expand the dbname entry as a whole connection string. Later
        // keywords override what it sets, except fallback_application_name, which applies when the
        // string names no application.
        connection_ = Libpq().PQconnectdbParams(keywords, values, 1);
        // libpq returns null just when it cannot allocate the connection; a failed connection is
        // an object with a bad status, checked further down.
        if (connection_ == nullptr) {
            throw ERecordsError("cannot connect to the record store's database server: out of memory",
                                ExitUnavailable);
        }
        // What libpq tried or reached, host and port as it resolved them; never the password.
        const auto part = [](const char* name, const char* value) {
            return value != nullptr && *value != '\0' ? std::string(" ") + name + "=" + value : std::string();
        };
        where_ = part("host", Libpq().PQhost(connection_)) + part("port", Libpq().PQport(connection_)) +
                 part("dbname", Libpq().PQdb(connection_)) + part("user", Libpq().PQuser(connection_));
        // Each part begins with a space, so " host=db port=5432" loses its first character. This
        // is set before the status check because the failure message uses it.
        where_ = where_.empty() ? "(libpq defaults)" : where_.substr(1);
        if (Libpq().PQstatus(connection_) != CONNECTION_OK) {
            throw ERecordsError("cannot connect to the record store's database server " + where_ + ": " +
                                    OneLine(Libpq().PQerrorMessage(connection_)),
                                ExitUnavailable);
        }
        // A read-only session in one read-only snapshot: it takes no lock that a desk's write waits for,
        // and could write nothing even by mistake. Sent as one message with the look at the tables, so that
        // opening costs one round trip to the server.
        const TResult tables(Libpq().PQexec(
            connection_,
            ("set default_transaction_read_only = on; set statement_timeout = " +
             std::to_string(StatementTimeoutMs) +
             "; set lock_timeout = 5000; begin transaction isolation level repeatable read read only; "
             "select to_regclass('T_Room') is not null, to_regclass('T_IssueCardRecord') is not null, "
             "exists (select 1 from pg_attribute where attrelid = to_regclass('T_IssueCardRecord') and "
             "attname = 'recordid' and not attisdropped)")
                .c_str()));
        // PQexec returns the result of the last command it ran and stops at the first that fails,
        // so this one check covers the settings, the begin and the select.
        if (tables.Status() != PGRES_TUPLES_OK) {
            Fail("cannot open a read-only session on ");
        }
        if (tables.Text(0, 0) != "t" || tables.Text(0, 1) != "t") {
            throw ERecordsError("the database " + where_ + " holds no record store (no table " +
                                    (tables.Text(0, 0) != "t" ? "T_Room" : "T_IssueCardRecord") +
                                    "; doorlock-newdb --server makes them)",
                                ExitNotAStore);
        }
        // The catalog is asked for 'recordid' because PostgreSQL folds unquoted names to lower
        // case. Stores without the column are sorted by time alone.
        hasRecordId_ = tables.Text(0, 2) == "t";
    }

    // Reads the connection's latest error, so call it before sending any other command.
    [[noreturn]] void Fail(const std::string& what) {
        throw ERecordsError(what + where_ + ": " + OneLine(Libpq().PQerrorMessage(connection_)),
                            ExitUnavailable);
    }

    // Holds the whole result in memory, which suits one room or one row per day; card lists go
    // through ForEachCard instead. Parameters are sent as text, their types left to the server.
    TResult Query(const std::string& sql, const std::vector<std::string>& parameters) {
        std::vector<const char*> values;
        for (const std::string& value : parameters) {
            values.push_back(value.c_str());
        }
        TResult result(Libpq().PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()),
                                            nullptr, values.data(), nullptr, nullptr, 0));
        if (result.Status() != PGRES_TUPLES_OK) {
            Fail("cannot read the record store on ");
        }
        return result;
    }

    // Where the connection went, without the password.
    std::string where_;
    // Null until Open has connected, which tells the constructor whether there is anything to
    // close.
    PGconn* connection_ = nullptr;
    bool hasRecordId_ = false;
};

} // namespace

// Connects at once, so a bad string, an unreachable server or a database without the tables throws
// here and not at the first query.
std::unique_ptr<TRecordReader> OpenPostgresReader(const std::string& connectionString) {
    return std::make_unique<TPostgresRecordReader>(connectionString);
}
