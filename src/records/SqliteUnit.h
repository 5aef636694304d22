#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// An SQLite connection, closed with its owner. SQLite's result codes come back as they are: each caller
// raises its own error from them.
class TSqliteConnection {
public:
    TSqliteConnection() = default;
    ~TSqliteConnection();
    TSqliteConnection(TSqliteConnection&& other) noexcept;
    TSqliteConnection& operator=(TSqliteConnection&& other) noexcept;
    TSqliteConnection(const TSqliteConnection&) = delete;
    TSqliteConnection& operator=(const TSqliteConnection&) = delete;

    // sqlite3_open_v2; a connection that failed to open is kept until Close, for its message.
    int Open(const std::string& fileName, int flags);
    // Closes now (a connection already closed gives SQLITE_OK).
    int Close();
    int Exec(const char* sql);
    // The connection's message for its last failure.
    std::string ErrorMessage() const;

    sqlite3* Get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement, finalized with its owner (or at the next Prepare). Bind indexes count from 1,
// columns from 0.
class TSqliteStatement {
public:
    TSqliteStatement() = default;
    ~TSqliteStatement();
    TSqliteStatement(TSqliteStatement&& other) noexcept;
    TSqliteStatement& operator=(TSqliteStatement&& other) noexcept;
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    // sqlite3_prepare_v3 with these flags (0 prepares as sqlite3_prepare_v2 does).
    int Prepare(sqlite3* db, std::string_view sql, unsigned flags = 0);
    void Finalize();

    // Closes what a previous use left open and forgets every bound value.
    void Reset();
    int Step();

    // 0 when the statement has no parameter of that name.
    int ParameterIndex(const char* name) const;
    int BindText(int index, std::string_view text);
    int BindInt(int index, int value);
    int BindInt64(int index, int64_t value);
    int BindNull(int index);

    // "" for NULL.
    std::string ColumnText(int column) const;
    int ColumnInt(int column) const;
    int64_t ColumnInt64(int column) const;
    double ColumnDouble(int column) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int ColumnType(int column) const;
    bool ColumnIsNull(int column) const;
    // How many columns each row of the statement has.
    int ColumnCount() const;

    sqlite3_stmt* Get() const { return statement_; }
    explicit operator bool() const { return statement_ != nullptr; }

private:
    sqlite3_stmt* statement_ = nullptr;
};
