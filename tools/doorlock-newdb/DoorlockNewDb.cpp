// doorlock-newdb: makes an empty record store (Client.mdb) with the server's schema, or its tables on a
// PostgreSQL server; never touches an existing file or table.

#include "SchemaText.h"
#include "ServerSchema.h"
#include "ToolCommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* Tool = "doorlock-newdb";
constexpr int ExitCannotCreate = 73; // EX_CANTCREAT of sysexits.h

constexpr const char* Usage =
    "Usage: doorlock-newdb PATH\n"
    "       doorlock-newdb --server CONNECTION_STRING\n"
    "Makes an empty record store at PATH (an SQLite database with the tables T_Room and\n"
    "T_IssueCardRecord), for the server's Client.mdb. An existing file is never touched.\n"
    "\n"
    "  --server CONNECTION_STRING  make the two tables in a PostgreSQL database instead, for\n"
    "                              [DoorlockDb] ConnectionString in Option.ini (a libpq connection\n"
    "                              string, e.g. \"host=db1 dbname=hotel user=desk\"); a database\n"
    "                              that has either table already is left as it is\n"
    "  --help                      print this text\n"
    "  --version                   print the version\n"
    "\n"
    "Exit codes: 0 made, 64 wrong arguments, 73 PATH or the tables exist, or cannot be made.\n";

int Fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", Tool, what.c_str());
    return ExitCannotCreate;
}

// Fills the database file at path with the schema; false with the reason on failure.
bool WriteSchema(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    bool ok =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) {
        char* message = nullptr;
        const std::string script =
            std::string("PRAGMA journal_mode=WAL;\nBEGIN;\n") + SqliteSchema + "\nCOMMIT;";
        ok = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
        if (!ok) {
            error = message != nullptr ? message : sqlite3_errmsg(db);
        }
        sqlite3_free(message);
    } else {
        error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    }
    if (sqlite3_close(db) != SQLITE_OK && ok) {
        ok = false;
        error = "cannot close the database";
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::string path;
    std::optional<std::string> server;
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!endOfOptions && (argument == "--help" || argument == "-h")) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (!endOfOptions && argument == "--version") {
            return PrintVersion(Tool);
        }
        if (!endOfOptions && argument == "--server") {
            if (i + 1 == argc) {
                return UsageError(Tool, MissingValue("--server"));
            }
            if (server) {
                return UsageError(Tool, "one --server only");
            }
            server = argv[++i];
        } else if (!endOfOptions && argument == "--") {
            endOfOptions = true;
        } else if (!endOfOptions && argument.size() > 1 && argument[0] == '-') {
            return UsageError(Tool, UnknownOption(argument));
        } else if (path.empty()) {
            path = argument;
        } else {
            return UsageError(Tool, "one PATH only, '" + argument + "' is extra");
        }
    }
    if (server) {
        if (!path.empty()) {
            return UsageError(Tool, "PATH and --server exclude each other");
        }
        if (server->empty()) {
            return UsageError(Tool, MissingValue("--server"));
        }
        return CreateSchemaOnServer(*server);
    }
    if (path.empty()) {
        return UsageError(Tool, "missing PATH");
    }

    std::error_code ignored;
    if (std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found) {
        return Fail(path + " exists; it is left as it is");
    }
    // Made under a temporary name and linked into place, so no half-made file is ever at PATH and a file
    // that appears meanwhile is not replaced.
    const std::string temporary = path + ".new-" + std::to_string(getpid());
    std::error_code removeError;
    std::filesystem::remove(temporary, removeError);
    // Made 0640 before SQLite opens it: records name guests, and SQLite gives the -wal and -shm files it
    // makes beside a database the database's own mode.
    if (const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640); fd >= 0) {
        close(fd);
    }
    std::string error;
    if (!WriteSchema(temporary, error)) {
        std::filesystem::remove(temporary, removeError);
        return Fail("cannot make " + path + ": " + error);
    }
    // The journal files of the temporary name go with it; the database is complete without them.
    std::filesystem::remove(temporary + "-wal", removeError);
    std::filesystem::remove(temporary + "-shm", removeError);
    if (link(temporary.c_str(), path.c_str()) != 0) {
        const int linkError = errno;
        std::filesystem::remove(temporary, removeError);
        return Fail(linkError == EEXIST ? path + " exists; it is left as it is"
                                        : "cannot make " + path + ": " + std::strerror(linkError));
    }
    std::filesystem::remove(temporary, removeError);
    std::printf("Made %s: an empty record store with the tables T_Room and T_IssueCardRecord\n",
                path.c_str());
    return 0;
}
