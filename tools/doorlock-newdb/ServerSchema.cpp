/*
 * Makes or upgrades the record store's tables and indexes on a PostgreSQL server through libpq.
 * Both entry points connect the same way, ask the server which of the two tables it has, and turn
 * a failure into one line on standard error and an exit code. Creating sends the whole schema text
 * as one message. Upgrading takes the index statements out of the same text and runs them one by
 * one, each on its own, and drops the superseded indexes only after that loop has ended well.
 */
#include "ServerSchema.h"

#include "records/LibpqResultUnit.h"
#include "SchemaIndexes.h"
#include "SchemaText.h"

#include <cstdio>
#include <libpq-fe.h>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int ExitUsage = 64;
constexpr int ExitCannotCreate = 73;

// Names the connection for messages, leaving out the parts that are empty and never adding the
// password. Each part brings a leading blank, so " host=db port=5432" loses its first character at
// the end.
std::string Where(PGconn* connection) {
    const auto part = [](const char* name, const char* value) {
        return value != nullptr && *value != '\0' ? std::string(" ") + name + "=" + value : std::string();
    };
    const std::string text = part("host", PQhost(connection)) + part("port", PQport(connection)) +
                             part("dbname", PQdb(connection)) + part("user", PQuser(connection));
    return text.empty() ? "the server" : text.substr(1);
}

// PQfinish is due for a connection that failed as well, since libpq still allocates the object;
// unique_ptr skips the call for null.
struct TConnectionRelease {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};

// Returns the code so that a caller can print and leave in one statement.
int Fail(const std::string& what) {
    std::fprintf(stderr, "doorlock-newdb: %s\n", what.c_str());
    return ExitCannotCreate;
}

using TConnection = std::unique_ptr<PGconn, TConnectionRelease>;

// Connects for the tool; on failure prints why and sets exitCode.
TConnection ConnectToServer(const std::string& connectionString, int& exitCode) {
    // Parsed once ahead of connecting, only to tell a malformed string (64, a usage error) from a
    // server that cannot be reached (73).
    char* parseError = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(connectionString.c_str(), &parseError);
    if (parsed == nullptr) {
        // libpq's reason may quote a piece of the string, and so of a password.
        PQfreemem(parseError);
        std::fprintf(stderr, "doorlock-newdb: the connection string is not one that libpq can read\n"
                             "Try 'doorlock-newdb --help' for more information.\n");
        exitCode = ExitUsage;
        return nullptr;
    }
    PQconninfoFree(parsed);

    // The string comes first, so that the time limit and the encoding after it hold.
    const char* keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name",
                              nullptr};
    const char* values[] = {connectionString.c_str(), "5", "UTF8", "doorlock-newdb", nullptr};
    // The last argument, expand_dbname, makes libpq read the dbname value as a whole connection
    // string; without it the string would be taken for a database's name.
    TConnection connection(PQconnectdbParams(keywords, values, 1));
    // libpq returns null only when it cannot allocate the connection, and then there is no object
    // to ask for a message.
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        exitCode =
            Fail("cannot connect to the database server: " +
                 (connection ? OneLine(PQerrorMessage(connection.get())) : std::string("out of memory")));
        return nullptr;
    }
    return connection;
}

} // namespace

int CreateSchemaOnServer(const std::string& connectionString) {
    int exitCode = 0;
    const TConnection connection = ConnectToServer(connectionString, exitCode);
    if (!connection) {
        return exitCode;
    }
    PGconn* db = connection.get();
    const std::string where = Where(db);

    // PQexec returns the result of the last statement, here the select. The time limit of 30
    // seconds stays set for the session, so it also covers making the tables below. to_regclass
    // gives null for a name that does not exist, where a cast to regclass would raise an error.
    const TPgResult existing(
        PQexec(db, "set statement_timeout = 30000; select to_regclass('T_Room') is not null, "
                   "to_regclass('T_IssueCardRecord') is not null"));
    if (PQresultStatus(existing.Get()) != PGRES_TUPLES_OK || PQntuples(existing.Get()) != 1) {
        return Fail("cannot look at the tables of " + where + ": " + OneLine(PQerrorMessage(db)));
    }
    std::string found;
    // A boolean arrives in text format as "t" or "f".
    if (std::string(PQgetvalue(existing.Get(), 0, 0)) == "t") {
        found = "T_Room";
    }
    if (std::string(PQgetvalue(existing.Get(), 0, 1)) == "t") {
        // Reads "T_Room", "T_IssueCardRecord" or "T_Room and T_IssueCardRecord"; even one of them
        // is enough to refuse.
        found += found.empty() ? "T_IssueCardRecord" : " and T_IssueCardRecord";
    }
    if (!found.empty()) {
        return Fail(where + " already has " + found + "; the database is left as it is");
    }

    // Several statements in one message run as one transaction: all the tables are made, or none.
    const TPgResult made(PQexec(db, PostgresqlSchema));
    // On an error the server skips the rest of the message and the result is that error, so this
    // one check covers every statement of the schema.
    if (PQresultStatus(made.Get()) != PGRES_COMMAND_OK) {
        return Fail("cannot make the tables on " + where + ": " + OneLine(PQerrorMessage(db)));
    }
    std::printf("Made the tables T_Room and T_IssueCardRecord on %s\n", where.c_str());
    return 0;
}

namespace {

// "t" for a valid index, "f" for one a broken concurrent build left behind, "" for none.
std::string IndexState(PGconn* db, const std::string& name, bool& failed) {
    // The name goes as a text parameter. For an unknown name to_regclass is null, no row matches
    // and the result is "". A failed query gives "" too, so failed is what tells the two apart.
    const char* values[] = {name.c_str()};
    const TPgResult result(PQexecParams(db,
                                        "select indisvalid from pg_index where indexrelid = to_regclass($1)",
                                        1, nullptr, values, nullptr, nullptr, 0));
    failed = PQresultStatus(result.Get()) != PGRES_TUPLES_OK;
    return !failed && PQntuples(result.Get()) == 1 ? PQgetvalue(result.Get(), 0, 0) : "";
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

} // namespace

int UpgradeSchemaOnServer(const std::string& connectionString) {
    int exitCode = 0;
    const TConnection connection = ConnectToServer(connectionString, exitCode);
    if (!connection) {
        return exitCode;
    }
    PGconn* db = connection.get();
    const std::string where = Where(db);
    // An index over a big table may take minutes to build; it waits for no lock the server holds for long.
    const TPgResult tables(PQexec(db,
                                  "set statement_timeout = 0; select to_regclass('T_Room') is not null and "
                                  "to_regclass('T_IssueCardRecord') is not null"));
    if (PQresultStatus(tables.Get()) != PGRES_TUPLES_OK || PQntuples(tables.Get()) != 1) {
        return Fail("cannot look at the tables of " + where + ": " + OneLine(PQerrorMessage(db)));
    }
    // Both tables must be there; a database with just one of them is refused as well.
    if (std::string(PQgetvalue(tables.Get(), 0, 0)) != "t") {
        return Fail(where + " has no record store to upgrade (doorlock-newdb --server makes its tables)");
    }

    // Each index stays once it is built, as no transaction spans the loop; the failure message
    // below therefore lists those made so far.
    std::vector<std::string> made;
    std::vector<std::string> dropped;
    bool failed = false;
    // Built concurrently, so the desks' writes go on meanwhile; such a build cannot run in a transaction,
    // and one that fails leaves an invalid index behind, which the next run drops and builds again.
    for (const TSchemaIndex& index : SchemaIndexes(PostgresqlSchema)) {
        const std::string state = IndexState(db, index.Name, failed);
        if (failed) {
            return Fail("cannot look at the indexes of " + where + ": " + OneLine(PQerrorMessage(db)));
        }
        if (state == "t") {
            continue;
        }
        // The broken index must go first: it still holds the name, so CREATE INDEX IF NOT EXISTS
        // would find it and build nothing.
        if (state == "f") {
            const TPgResult drop(PQexec(db, ("DROP INDEX CONCURRENTLY IF EXISTS " + index.Name).c_str()));
            if (PQresultStatus(drop.Get()) != PGRES_COMMAND_OK) {
                return Fail("cannot drop the broken index " + index.Name + " on " + where + ": " +
                            OneLine(PQerrorMessage(db)));
            }
        }
        std::string sql = index.Sql;
        // Turns "CREATE INDEX IF NOT EXISTS X" into "CREATE INDEX CONCURRENTLY IF NOT EXISTS X".
        // The fixed offset holds because SchemaIndexes returns only statements that begin with
        // exactly that head.
        sql.insert(std::string("CREATE INDEX ").size(), "CONCURRENTLY ");
        const TPgResult create(PQexec(db, sql.c_str()));
        if (PQresultStatus(create.Get()) != PGRES_COMMAND_OK) {
            return Fail("cannot make the index " + index.Name + " on " + where + ": " +
                        OneLine(PQerrorMessage(db)) +
                        (made.empty() ? "" : " (made before it: " + JoinNames(made) + ")"));
        }
        made.push_back(index.Name);
    }
    // Reached only when each index of the schema was found valid or has just been made, so lookups
    // are not left without an index in between. Any state but "" leads to the drop, so a broken
    // leftover goes too.
    for (const std::string& name : SupersededIndexes) {
        if (IndexState(db, name, failed).empty()) {
            continue;
        }
        const TPgResult drop(PQexec(db, ("DROP INDEX CONCURRENTLY IF EXISTS " + name).c_str()));
        if (PQresultStatus(drop.Get()) != PGRES_COMMAND_OK) {
            return Fail("cannot drop the index " + name + " on " + where + ": " +
                        OneLine(PQerrorMessage(db)));
        }
        dropped.push_back(name);
    }
    if (made.empty() && dropped.empty()) {
        std::printf("%s has every index already; nothing changed\n", where.c_str());
    } else {
        // With nothing made and one index dropped this ends in "made no index; dropped
        // IX_IssueCardRecord_RoomNo". The temporary strings live until the call returns, so their
        // c_str() pointers hold.
        std::printf("Upgraded %s: made %s%s\n", where.c_str(),
                    made.empty() ? "no index" : JoinNames(made).c_str(),
                    dropped.empty() ? "" : ("; dropped " + JoinNames(dropped)).c_str());
    }
    return 0;
}
