/*
 * Wraps SQLite's connection and statement handles in move-only owners that release them exactly
 * once. Calls pass straight through and hand back SQLite's own result codes, so callers must check
 * them. A statement is prepared, bound, stepped and read, then reset for its next use. Both owners
 * keep a null handle when empty, which closing and finalizing accept.
 */
#include "records/SqliteUnit.h"

#include <sqlite3.h>
#include <utility>

TSqliteConnection::~TSqliteConnection() {
    Close();
}

// The source is left null, so its destructor has nothing to close.
TSqliteConnection::TSqliteConnection(TSqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

TSqliteConnection& TSqliteConnection::operator=(TSqliteConnection&& other) noexcept {
    // Without this test a self-move would close the connection it is meant to keep.
    if (this != &other) {
        Close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

int TSqliteConnection::Open(const std::string& fileName, int flags) {
    Close();
    // SQLite usually stores a handle even when opening fails, so db_ may be set after an error and
    // must still be closed.
    return sqlite3_open_v2(fileName.c_str(), &db_, flags, nullptr);
}

int TSqliteConnection::Close() {
    // _v2: statements still open elsewhere keep the connection until they are finalized.
    return sqlite3_close_v2(std::exchange(db_, nullptr));
}

int TSqliteConnection::Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

std::string TSqliteConnection::ErrorMessage() const {
    // Copied at once, since SQLite may overwrite its buffer at the next call on the connection.
    return sqlite3_errmsg(db_);
}

TSqliteStatement::~TSqliteStatement() {
    Finalize();
}

TSqliteStatement::TSqliteStatement(TSqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

TSqliteStatement& TSqliteStatement::operator=(TSqliteStatement&& other) noexcept {
    if (this != &other) {
        Finalize();
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

int TSqliteStatement::Prepare(sqlite3* db, std::string_view sql, unsigned flags) {
    Finalize();
    // The length is passed, so the text needs no terminating zero. Only the first statement in it
    // is compiled, as no tail pointer is asked for.
    return sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &statement_, nullptr);
}

void TSqliteStatement::Finalize() {
    sqlite3_finalize(std::exchange(statement_, nullptr));
}

void TSqliteStatement::Reset() {
    // Returns the error of the last step again, which Step has already handed to the caller. It
    // leaves bindings in place, hence the second call.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

int TSqliteStatement::Step() {
    return sqlite3_step(statement_);
}

int TSqliteStatement::ParameterIndex(const char* name) const {
    return sqlite3_bind_parameter_index(statement_, name);
}

int TSqliteStatement::BindText(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
    // step.
    return sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

int TSqliteStatement::BindInt(int index, int value) {
    return sqlite3_bind_int(statement_, index, value);
}

int TSqliteStatement::BindInt64(int index, int64_t value) {
    return sqlite3_bind_int64(statement_, index, value);
}

int TSqliteStatement::BindNull(int index) {
    return sqlite3_bind_null(statement_, index);
}

std::string TSqliteStatement::ColumnText(int column) const {
    // Must run before sqlite3_column_bytes below, which then counts the bytes of the converted
    // text. Using that count keeps embedded zero bytes.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text == nullptr ? std::string()
                           : std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

int TSqliteStatement::ColumnInt(int column) const {
    // A value beyond 32 bits loses its upper half; ColumnInt64 keeps it.
    return sqlite3_column_int(statement_, column);
}

int64_t TSqliteStatement::ColumnInt64(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double TSqliteStatement::ColumnDouble(int column) const {
    return sqlite3_column_double(statement_, column);
}

// Ask before reading the column in another type: after a conversion SQLite leaves the reported
// type undefined.
int TSqliteStatement::ColumnType(int column) const {
    return sqlite3_column_type(statement_, column);
}

bool TSqliteStatement::ColumnIsNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

int TSqliteStatement::ColumnCount() const {
    return sqlite3_column_count(statement_);
}
