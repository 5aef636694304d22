#include "ServerSchema.h"

#include "SchemaText.h"

#include <cstdio>
#include <libpq-fe.h>
#include <memory>

namespace {

constexpr int ExitUsage = 64;
constexpr int ExitCannotCreate = 73;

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

std::string Where(PGconn* connection) {
    const auto part = [](const char* name, const char* value) {
        return value != nullptr && *value != '\0' ? std::string(" ") + name + "=" + value : std::string();
    };
    const std::string text = part("host", PQhost(connection)) + part("port", PQport(connection)) +
                             part("dbname", PQdb(connection)) + part("user", PQuser(connection));
    return text.empty() ? "the server" : text.substr(1);
}

struct TConnectionRelease {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct TResultRelease {
    void operator()(PGresult* result) const { PQclear(result); }
};
using TResult = std::unique_ptr<PGresult, TResultRelease>;

int Fail(const std::string& what) {
    std::fprintf(stderr, "doorlock-newdb: %s\n", what.c_str());
    return ExitCannotCreate;
}

} // namespace

int CreateSchemaOnServer(const std::string& connectionString) {
    char* parseError = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(connectionString.c_str(), &parseError);
    if (parsed == nullptr) {
        // libpq's reason may quote a piece of the string, and so of a password.
        PQfreemem(parseError);
        std::fprintf(stderr, "doorlock-newdb: the connection string is not one that libpq can read\n"
                             "Try 'doorlock-newdb --help' for more information.\n");
        return ExitUsage;
    }
    PQconninfoFree(parsed);

    // The string comes first, so that the time limit and the encoding after it hold.
    const char* keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name",
                              nullptr};
    const char* values[] = {connectionString.c_str(), "5", "UTF8", "doorlock-newdb", nullptr};
    const std::unique_ptr<PGconn, TConnectionRelease> connection(PQconnectdbParams(keywords, values, 1));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        return Fail("cannot connect to the database server: " +
                    (connection ? OneLine(PQerrorMessage(connection.get())) : std::string("out of memory")));
    }
    PGconn* db = connection.get();
    const std::string where = Where(db);

    const TResult existing(PQexec(db,
                                  "set statement_timeout = 30000; select to_regclass('T_Room') is not null, "
                                  "to_regclass('T_IssueCardRecord') is not null"));
    if (PQresultStatus(existing.get()) != PGRES_TUPLES_OK || PQntuples(existing.get()) != 1) {
        return Fail("cannot look at the tables of " + where + ": " + OneLine(PQerrorMessage(db)));
    }
    std::string found;
    if (std::string(PQgetvalue(existing.get(), 0, 0)) == "t") {
        found = "T_Room";
    }
    if (std::string(PQgetvalue(existing.get(), 0, 1)) == "t") {
        found += found.empty() ? "T_IssueCardRecord" : " and T_IssueCardRecord";
    }
    if (!found.empty()) {
        return Fail(where + " already has " + found + "; the database is left as it is");
    }

    // Several statements in one message run as one transaction: all the tables are made, or none.
    const TResult made(PQexec(db, PostgresqlSchema));
    if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
        return Fail("cannot make the tables on " + where + ": " + OneLine(PQerrorMessage(db)));
    }
    std::printf("Made the tables T_Room and T_IssueCardRecord on %s\n", where.c_str());
    return 0;
}
