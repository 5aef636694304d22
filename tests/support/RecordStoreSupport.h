#pragma once

#include "records/SqliteUnit.h"
#include "TempFolder.h"

#include <filesystem>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

// A connection of the test's own to a record-store file, beside the server's. A statement waits up to
// busyWaitMs for the server's locks; with 0 a lock fails it at once.
class TTestDatabase {
public:
    explicit TTestDatabase(const std::filesystem::path& path, int busyWaitMs = 10000) {
        if (db_.Open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path.string() + ": " + db_.ErrorMessage());
        }
        sqlite3_busy_timeout(db_.Get(), busyWaitMs);
    }

    void Execute(const std::string& sql) {
        if (db_.Exec(sql.c_str()) != SQLITE_OK) {
            throw std::runtime_error(db_.ErrorMessage() + " in: " + sql);
        }
    }

    // Every row of a query, each column as text ("NULL" for a null).
    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        TSqliteStatement statement;
        if (statement.Prepare(db_.Get(), sql) != SQLITE_OK) {
            throw std::runtime_error(db_.ErrorMessage() + " in: " + sql);
        }
        std::vector<std::vector<std::string>> rows;
        int result = SQLITE_OK;
        while ((result = statement.Step()) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < statement.ColumnCount(); ++i) {
                row.push_back(statement.ColumnIsNull(i) ? "NULL" : statement.ColumnText(i));
            }
            rows.push_back(std::move(row));
        }
        if (result != SQLITE_DONE) {
            throw std::runtime_error(db_.ErrorMessage() + " in: " + sql);
        }
        return rows;
    }

private:
    TSqliteConnection db_;
};

// The schema file of an engine: "sqlite" or "postgresql".
inline std::string StoreSchema(const std::string& engine = "sqlite") {
    return ReadFileBytes(std::filesystem::path(DOORLOCK_SCHEMA_DIR) / ("Client." + engine + ".sql"));
}

// The statement of the store's schema that begins so, e.g. "CREATE TABLE T_Room".
inline std::string SchemaStatement(const std::string& start, const std::string& engine = "sqlite") {
    const std::string schema = StoreSchema(engine);
    const size_t at = schema.find(start);
    if (at == std::string::npos) {
        throw std::runtime_error("the " + engine + " schema has no statement " + start);
    }
    return schema.substr(at, schema.find(';', at) - at);
}

// An empty record store made from the project's schema, as doorlock-newdb makes it.
inline void MakeRecordStore(const std::filesystem::path& path) {
    TTestDatabase(path).Execute(StoreSchema());
}
