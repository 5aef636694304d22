#include "RecordReaderUnit.h"
#include "records/PostgresDoorlockStoreUnit.h"

#include <libpq-fe.h>

namespace {

// Times come back in the store's own text form, whatever the session's date style.
#define DOORLOCK_TIME(column) "to_char(" column ", 'YYYY-MM-DD HH24:MI:SS.MS')"

constexpr const char* CardColumns =
    "RegisterId, CardNo, RoomNo, CardType, " DOORLOCK_TIME("LastCheckInTime") ", " DOORLOCK_TIME(
        "CheckInTime") ", " DOORLOCK_TIME("CheckOutTime") ", IsCopy, GuestName, " DOORLOCK_TIME("OpratingTim"
                                                                                                "e");

// A report over years of records may take a while; a server that stops answering is still given up.
constexpr int StatementTimeoutMs = 120000;

// libpq's messages end in a line break and may run over several lines.
std::string OneLine(const char* message) {
    std::string result;
    bool blank = false;
    for (const char* c = message; c != nullptr && *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t' || *c == ' ') {
            blank = !result.empty();
            continue;
        }
        if (blank) {
            result += ' ';
            blank = false;
        }
        result += *c;
    }
    return result;
}

class TResult {
public:
    explicit TResult(PGresult* result) : result_(result) {}
    ~TResult() { PQclear(result_); }
    TResult(TResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    TResult(const TResult&) = delete;
    TResult& operator=(const TResult&) = delete;

    PGresult* Get() const { return result_; }
    ExecStatusType Status() const { return PQresultStatus(result_); }
    std::string Text(int row, int column) const {
        return PQgetisnull(result_, row, column) ? std::string()
                                                 : std::string(PQgetvalue(result_, row, column));
    }
    std::optional<int64_t> Integer(int row, int column) const {
        if (PQgetisnull(result_, row, column)) {
            return std::nullopt;
        }
        return std::stoll(PQgetvalue(result_, row, column));
    }

private:
    PGresult* result_;
};

// The filter's where clause with $n parameters, and their values.
struct TWhere {
    std::string Sql = " where true";
    std::vector<std::string> Values;

    void Add(const std::string& condition, const std::string& value) {
        Values.push_back(value);
        Sql += " and " + condition + "$" + std::to_string(Values.size()) +
               (condition.find("Time") != std::string::npos ? "::timestamp" : "");
    }
};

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
    explicit TPostgresRecordReader(const std::string& connectionString)
        : where_(DescribeConnectionString(connectionString)) {
        try {
            Open(connectionString);
        } catch (...) {
            PQfinish(connection_);
            throw;
        }
    }
    ~TPostgresRecordReader() override {
        PQclear(PQexec(connection_, "commit"));
        PQfinish(connection_);
    }

    const std::string& Where() const override { return where_; }

    void ForEachCard(const TCardFilter& filter,
                     const std::function<bool(const TCardRecord&)>& visit) override {
        const TWhere where = WhereOf(filter, false);
        const std::string sql = std::string("select ") + CardColumns + " from T_IssueCardRecord" + where.Sql +
                                " order by OpratingTime desc" + (hasRecordId_ ? ", RecordId desc" : "");
        std::vector<const char*> values;
        for (const std::string& value : where.Values) {
            values.push_back(value.c_str());
        }
        if (PQsendQueryParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0) == 0) {
            Fail("cannot read the record store on ");
        }
        // Row by row, so that a million records never sit in memory at once.
        PQsetSingleRowMode(connection_);
        bool wanted = true;
        std::string error;
        while (PGresult* raw = PQgetResult(connection_)) {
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
                record.IsCopy = result.Text(0, 7) == "t";
                record.GuestName = result.Text(0, 8);
                record.OpratingTime = result.Text(0, 9);
                // Once the visitor has seen enough, the rest is only read off the connection (a cancel would
                // end the snapshot's transaction).
                wanted = visit(record);
            } else if (result.Status() != PGRES_TUPLES_OK && result.Status() != PGRES_SINGLE_TUPLE &&
                       wanted) {
                error = OneLine(PQresultErrorMessage(result.Get()));
            }
        }
        if (!error.empty()) {
            throw ERecordsError("cannot read the record store on " + where_ + ": " + error, ExitUnavailable);
        }
    }

    std::optional<std::string> RoomTime(const std::string& roomNo) override {
        const TResult result = Query(
            "select " DOORLOCK_TIME("LastCheckInTime") " from T_Room where RoomNo = $1 limit 1", {roomNo});
        if (PQntuples(result.Get()) == 0) {
            return std::nullopt;
        }
        return result.Text(0, 0);
    }

    std::vector<TDayCounts> CountByDay(const TCardFilter& filter) override {
        const TWhere where = WhereOf(filter, true);
        const TResult result = Query(
            "select to_char(OpratingTime, 'YYYY-MM-DD') as Day, count(*), count(*) filter (where not "
            "coalesce(IsCopy, false)), count(*) filter (where coalesce(IsCopy, false)), count(*) filter "
            "(where CardNo = '0') from T_IssueCardRecord" +
                where.Sql + " group by Day order by Day",
            where.Values);
        std::vector<TDayCounts> days;
        for (int row = 0; row < PQntuples(result.Get()); ++row) {
            days.push_back({result.Text(row, 0), result.Integer(row, 1).value_or(0),
                            result.Integer(row, 2).value_or(0), result.Integer(row, 3).value_or(0),
                            result.Integer(row, 4).value_or(0), 0});
        }
        return days;
    }

private:
    void Open(const std::string& connectionString) {
        char* parseError = nullptr;
        PQconninfoOption* parsed = PQconninfoParse(connectionString.c_str(), &parseError);
        if (parsed == nullptr) {
            // libpq's reason may quote a piece of the string, and so of a password.
            PQfreemem(parseError);
            throw ERecordsError("[DoorlockDb] ConnectionString is not a connection string that libpq can "
                                "read; it is not quoted here as it may hold a password",
                                ExitConfig);
        }
        PQconninfoFree(parsed);
        // The string comes first, so that the time limit and the encoding after it hold.
        const std::string timeout = std::to_string(PostgresConnectTimeoutSeconds);
        const char* keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name",
                                  nullptr};
        const char* values[] = {connectionString.c_str(), timeout.c_str(), "UTF8", "doorlock-records",
                                nullptr};
        connection_ = PQconnectdbParams(keywords, values, 1);
        if (connection_ == nullptr) {
            throw ERecordsError("cannot connect to the record store's database server: out of memory",
                                ExitUnavailable);
        }
        if (PQstatus(connection_) != CONNECTION_OK) {
            // What libpq tried, host and port included, as it resolved them; never the password.
            std::string tried =
                "host=" + std::string(PQhost(connection_) != nullptr ? PQhost(connection_) : "") +
                " port=" + (PQport(connection_) != nullptr ? PQport(connection_) : "");
            if (PQdb(connection_) != nullptr && *PQdb(connection_) != '\0') {
                tried += std::string(" dbname=") + PQdb(connection_);
            }
            throw ERecordsError("cannot connect to the record store's database server " + tried + ": " +
                                    OneLine(PQerrorMessage(connection_)),
                                ExitUnavailable);
        }
        // A read-only session in one read-only snapshot: it takes no lock that a desk's write waits for,
        // and could write nothing even by mistake.
        Command("set default_transaction_read_only = on; set statement_timeout = " +
                std::to_string(StatementTimeoutMs) +
                "; set lock_timeout = 5000; begin transaction isolation level repeatable read read only");
        const TResult tables = Query(
            "select to_regclass('T_Room') is not null, to_regclass('T_IssueCardRecord') is not null, exists "
            "(select 1 from pg_attribute where attrelid = to_regclass('T_IssueCardRecord') and attname = "
            "'recordid' and not attisdropped)",
            {});
        if (tables.Text(0, 0) != "t" || tables.Text(0, 1) != "t") {
            throw ERecordsError("the database " + where_ + " holds no record store (no table " +
                                    (tables.Text(0, 0) != "t" ? "T_Room" : "T_IssueCardRecord") +
                                    "; doorlock-newdb --server makes them)",
                                ExitNotAStore);
        }
        hasRecordId_ = tables.Text(0, 2) == "t";
    }

    [[noreturn]] void Fail(const std::string& what) {
        throw ERecordsError(what + where_ + ": " + OneLine(PQerrorMessage(connection_)), ExitUnavailable);
    }

    void Command(const std::string& sql) {
        const TResult result(PQexec(connection_, sql.c_str()));
        if (result.Status() != PGRES_COMMAND_OK) {
            Fail("cannot open a read-only session on ");
        }
    }

    TResult Query(const std::string& sql, const std::vector<std::string>& parameters) {
        std::vector<const char*> values;
        for (const std::string& value : parameters) {
            values.push_back(value.c_str());
        }
        TResult result(PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0));
        if (result.Status() != PGRES_TUPLES_OK) {
            Fail("cannot read the record store on ");
        }
        return result;
    }

    const std::string where_;
    PGconn* connection_ = nullptr;
    bool hasRecordId_ = false;
};

} // namespace

std::unique_ptr<TRecordReader> OpenPostgresReader(const std::string& connectionString) {
    return std::make_unique<TPostgresRecordReader>(connectionString);
}
