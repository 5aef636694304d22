// doorlock-newdb: makes an empty record store (Client.mdb) with the server's schema, or its tables on a
// PostgreSQL server, or the server's Option.ini with every key at its default; never touches an existing
// file or table, except to add the schema's indexes to a store when asked to upgrade it.

#include "common/FileAccess.h"
#include "records/SqliteUnit.h"
#include "SchemaIndexes.h"
#include "SchemaText.h"
#include "ServerSchema.h"
#include "settings/IniFileUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "ToolCommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* Tool = "doorlock-newdb";
constexpr int ExitCannotCreate = 73; // EX_CANTCREAT of sysexits.h

constexpr const char* Usage =
    "Usage: doorlock-newdb [PATH]\n"
    "  or:  doorlock-newdb --server CONNECTION_STRING\n"
    "  or:  doorlock-newdb --upgrade [PATH]|--server CONNECTION_STRING\n"
    "  or:  doorlock-newdb --settings [PATH]\n"
    "Makes an empty record store at PATH (an SQLite database with the tables T_Room and\n"
    "T_IssueCardRecord), for the server's Client.mdb. An existing file is never touched.\n"
    "Without PATH: Client.mdb (or Option.ini) in the folder that DOORLOCK_FOLDER names, else "
    "in\n" DOORLOCK_STATE_FOLDER " where the package is installed; the folder is named on standard error.\n"
    "\n"
    "  --server CONNECTION_STRING  make the two tables in a PostgreSQL database instead, for\n"
    "                              [DoorlockDb] ConnectionString in Option.ini (a libpq connection\n"
    "                              string, e.g. \"host=db1 dbname=hotel user=desk\"); a database\n"
    "                              that has either table already is left as it is\n"
    "  --upgrade                   add the indexes of this version's schema to an existing store\n"
    "                              (PATH or --server), keeping every row; a store that has them\n"
    "                              already is left as it is. The server may run meanwhile: on\n"
    "                              PostgreSQL its writes go on, in a Client.mdb they wait while the\n"
    "                              indexes are made (seconds for a million records)\n"
    "  --settings                  make the server's Option.ini at PATH instead, with every key\n"
    "                              the server writes at its default, as the server writes it\n"
    "                              (GBK, CR LF, the default password hashed)\n"
    "  --help                      print this text\n"
    "  --version                   print the version\n"
    "\n"
    "Exit codes: 0 made or upgraded, 64 wrong arguments, 73 PATH or the tables exist, or cannot be\n"
    "made; for --upgrade, the store is missing, is not a record store, or cannot be upgraded.\n";

// Made under a temporary name by make(temporary, error) and renamed into place, so no half-made file is
// ever at path and a file that appears meanwhile is not replaced; returns the exit code.
template <typename TMake> int MakeFileAt(const std::string& path, TMake make, const char* made) {
    std::error_code ignored;
    if (std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found) {
        std::fprintf(stderr, "%s: %s exists; it is left as it is\n", Tool, path.c_str());
        return ExitCannotCreate;
    }
    const std::string temporary = path + ".new-" + std::to_string(getpid());
    std::error_code removeError;
    std::filesystem::remove(temporary, removeError);
    std::string error;
    if (!make(temporary, error)) {
        std::filesystem::remove(temporary, removeError);
        std::fprintf(stderr, "%s: cannot make %s: %s\n", Tool, path.c_str(), error.c_str());
        return ExitCannotCreate;
    }
    // The journal files of the temporary name go with it; the database is complete without them.
    std::filesystem::remove(temporary + "-wal", removeError);
    std::filesystem::remove(temporary + "-shm", removeError);
    if (const TOutcomeOf<TRenameRefusal> renamed = RenameWithoutReplacing(temporary, path); !renamed) {
        std::filesystem::remove(temporary, removeError);
        std::fprintf(stderr, "%s: %s\n", Tool,
                     (renamed.Cause() == TRenameRefusal::TargetExists
                          ? path + " exists; it is left as it is"
                          : "cannot make " + path + ": " + renamed.Why())
                         .c_str());
        return ExitCannotCreate;
    }
    std::printf("Made %s: %s\n", path.c_str(), made);
    return 0;
}

// The server's own settings code writes the file, so it is what the server's first saves would write, with
// LogKeepDays, which the server only reads, after the keys of [SysOption].
bool WriteSettings(const std::string& path, std::string& error) {
    try {
        TSysOption sysOption(path);
        sysOption.SaveToFile();
        TIniFile(path).WriteInteger("SysOption", "LogKeepDays", sysOption.LogKeepDays.Get());
        TOption(path).SaveToFile();
        return true;
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", Tool, what.c_str());
    return ExitCannotCreate;
}

// Fills the database file at path with the schema; false with the reason on failure.
bool WriteSchema(const std::string& path, std::string& error) {
    TSqliteConnection db;
    bool ok = db.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) == SQLITE_OK;
    if (ok) {
        char* message = nullptr;
        const std::string script =
            std::string("PRAGMA journal_mode=WAL;\nBEGIN;\n") + SqliteSchema + "\nCOMMIT;";
        ok = sqlite3_exec(db.Get(), script.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
        if (!ok) {
            error = message != nullptr ? message : db.ErrorMessage();
        }
        sqlite3_free(message);
    } else {
        error = db ? db.ErrorMessage() : "out of memory";
    }
    if (db.Close() != SQLITE_OK && ok) {
        ok = false;
        error = "cannot close the database";
    }
    return ok;
}

bool IndexExists(sqlite3* db, const std::string& name) {
    TSqliteStatement statement;
    return statement.Prepare(db,
                             "select 1 from sqlite_master where type='index' and name=?1 collate nocase") ==
               SQLITE_OK &&
           statement.BindText(1, name) == SQLITE_OK && statement.Step() == SQLITE_ROW;
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// Adds the schema's indexes that the existing store at path lacks, and drops those they
// supersede; returns the exit code.
int UpgradeFile(const std::string& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        return Fail("cannot upgrade " + path + ": " +
                    (std::filesystem::exists(path, ignored) ? "not a file" : "no such file"));
    }
    TSqliteConnection connection;
    // Never created: a missing store is a mistake in the path, not a store to make.
    if (connection.Open(path, SQLITE_OPEN_READWRITE) != SQLITE_OK) {
        return Fail("cannot open " + path + ": " +
                    (connection ? connection.ErrorMessage() : "out of memory"));
    }
    sqlite3* db = connection.Get();
    // The server's own statements wait up to 3 s; the upgrade waits longer for a moment between them.
    sqlite3_busy_timeout(db, 30000);
    for (const char* check : {"select RoomNo, LastCheckInTime from T_Room where 0",
                              "select RoomNo, OpratingTime, RegisterId from T_IssueCardRecord where 0"}) {
        if (TSqliteStatement().Prepare(db, check) != SQLITE_OK) {
            return Fail(path + " is not a record store: " + connection.ErrorMessage());
        }
    }
    // Each index in a transaction of its own: the server's writes wait for one index at a time, never for
    // the whole upgrade. A run cut short leaves whole indexes only, and the next run makes the rest.
    std::vector<std::string> statements;
    std::vector<std::string> made;
    std::vector<std::string> dropped;
    for (const TSchemaIndex& index : SchemaIndexes(SqliteSchema)) {
        if (!IndexExists(db, index.Name)) {
            made.push_back(index.Name);
            statements.push_back(index.Sql);
        }
    }
    for (const std::string& name : SupersededIndexes) {
        if (IndexExists(db, name)) {
            dropped.push_back(name);
            statements.push_back("DROP INDEX IF EXISTS " + name);
        }
    }
    if (statements.empty()) {
        std::printf("%s has every index already; nothing changed\n", path.c_str());
        return 0;
    }
    for (const std::string& statement : statements) {
        char* message = nullptr;
        const std::string transaction = "BEGIN IMMEDIATE;\n" + statement + ";\nCOMMIT;";
        if (sqlite3_exec(db, transaction.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string reason = message != nullptr ? message : sqlite3_errmsg(db);
            sqlite3_free(message);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return Fail("cannot upgrade " + path + ": " + reason);
        }
    }
    std::printf("Upgraded %s: made %s%s\n", path.c_str(), made.empty() ? "no index" : JoinNames(made).c_str(),
                dropped.empty() ? "" : ("; dropped " + JoinNames(dropped)).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string path;
    std::optional<std::string> server;
    bool upgrade = false;
    bool settings = false;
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
        } else if (!endOfOptions && argument == "--upgrade") {
            upgrade = true;
        } else if (!endOfOptions && argument == "--settings") {
            settings = true;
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
    if (settings && (upgrade || server)) {
        return UsageError(Tool, std::string("--settings and ") + (upgrade ? "--upgrade" : "--server") +
                                    " exclude each other");
    }
    if (server) {
        if (!path.empty()) {
            return UsageError(Tool, "PATH and --server exclude each other");
        }
        if (server->empty()) {
            return UsageError(Tool, MissingValue("--server"));
        }
        return upgrade ? UpgradeSchemaOnServer(*server) : CreateSchemaOnServer(*server);
    }
    if (path.empty()) {
        const std::string folder = DefaultServerFolder();
        if (folder.empty()) {
            return UsageError(Tool, "missing PATH (" + NoDefaultFolder() + ")");
        }
        SayDefaultFolder(Tool, folder);
        path = (std::filesystem::path(folder) / (settings ? "Option.ini" : "Client.mdb")).string();
    }
    if (upgrade) {
        return UpgradeFile(path);
    }
    if (settings) {
        return MakeFileAt(path, WriteSettings, "the server's settings, every key at its default");
    }

    // Made 0640 before SQLite opens it: records name guests, and SQLite gives the -wal and -shm files it
    // makes beside a database the database's own mode.
    const auto makeStore = [](const std::string& temporary, std::string& error) {
        // Where it cannot be made, SQLite says why.
        static_cast<void>(CheckAppendable(temporary));
        return WriteSchema(temporary, error);
    };
    return MakeFileAt(path, makeStore, "an empty record store with the tables T_Room and T_IssueCardRecord");
}
