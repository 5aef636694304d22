#pragma once

#include "records/DoorlockStoreUnit.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
class TPgResult;

// Bounds of every wait on the database server, so that a server that is down, hung or cut off holds a
// request (and the encoder) for a known time only. libpq counts the connect timeout per address tried.
inline constexpr int PostgresConnectTimeoutSeconds = 5;
inline constexpr int PostgresStatementTimeoutMs = 3000;
// The server ends a statement at its statement timeout and answers with the reason; the store waits this
// much longer before it takes a silent server for lost and drops the connection.
inline constexpr int PostgresAnswerGraceMs = 2000;

// The record store's tables on a PostgreSQL server, shared by several front desks, through libpq. The
// connection string is libpq's (key=value pairs or a URI); a password may come from the password file
// instead. The string itself never reaches a message: it may hold the password.
//
// The connection is opened once and kept. When a statement finds it lost (the server restarted, the
// network cut), the store connects again once and runs the statement again; a connection that fails again,
// or a server that does not answer in time, closes it, and the next operation tries to open it afresh.
// Times are timestamps without time zone in local time, to the millisecond.
class TPostgresDoorlockStore : public TDoorlockStore {
public:
    explicit TPostgresDoorlockStore(std::string connectionString);
    ~TPostgresDoorlockStore() override;

    std::unique_ptr<TDoorlockStore> NewConnection() const override;
    bool SharedWithOtherDesks() const override { return true; }
    void Open() override;
    bool IsOpen() const override;
    void Close() override;

    TDateTime GetLastCheckInTime(const std::string& RoomNo) override;
    int64_t UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    // Leaves a row that another desk entered first as it is and returns false.
    bool AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    void AddIssueCardRecord(const TIssueCardRecord& record) override;
    bool HasIssueCardRecord(const TIssueCardRecord& record) override;
    std::string HoldableText(const std::string& text) override;
    void BeginBatch() override;
    void CommitBatch() override;
    void RollbackBatch() noexcept override;
    // Bounds the wait for each answer, at most the statement's own bound and its grace.
    void SetWaitLimit(std::chrono::milliseconds limit) override;

    // Where the store connects, without the password: host, port, database and user as given.
    const std::string& Where() const { return where_; }

private:
    struct TStatement {
        const char* Name;
        const char* Sql;
        bool Prepared = false;
    };

    void Connect();
    void PrepareAll();
    void Prepare(TStatement& statement);
    // A value of std::nullopt is SQL's NULL.
    using TValues = std::vector<std::optional<std::string>>;
    TPgResult Execute(TStatement& statement, const TValues& values);
    TPgResult ExecuteOnce(TStatement& statement, const TValues& values);
    void RunCommand(const char* sql);
    std::chrono::steady_clock::time_point AnswerDeadline() const;
    TPgResult Await(std::chrono::steady_clock::time_point deadline);
    void WaitForSocket(bool forWriting, std::chrono::steady_clock::time_point deadline);

    const std::string connectionString_;
    const std::string where_;
    pg_conn* connection_ = nullptr;
    TStatement select_;
    TStatement update_;
    TStatement insertRoom_;
    TStatement insertRecord_;
    TStatement findRecord_;
    TStatement probe_;
    std::chrono::milliseconds waitLimit_;
    bool inBatch_ = false;
};

// The host, port, database and user of a libpq connection string, e.g. "host=db1 port=5432 dbname=hotel
// user=desk"; parts the string leaves out are left out. Never the password; for a string that libpq cannot
// read, a text that says so without quoting it.
std::string DescribeConnectionString(const std::string& connectionString);
