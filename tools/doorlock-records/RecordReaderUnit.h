#pragma once

// Read-only access to the record store, in Client.mdb or on a PostgreSQL server, for doorlock-records.
// Nothing here writes, and nothing holds a lock that the running server waits for: an SQLite store is read
// in one read transaction of a read-only connection (a snapshot of the write-ahead log, beside which the
// server goes on writing), a PostgreSQL store in one read-only transaction of a read-only session.

#include "common/DateTimeUnit.h"
#include "records/SqliteUnit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The exit codes of doorlock-records besides 0 and 64 (those of sysexits.h).
inline constexpr int ExitNotFound = 1;     // room R: the room has no start time, stored or pending
inline constexpr int ExitNotAStore = 65;   // EX_DATAERR: not a database, or not a record store
inline constexpr int ExitNoStore = 66;     // EX_NOINPUT: the folder, Option.ini or Client.mdb is missing
inline constexpr int ExitUnavailable = 69; // EX_UNAVAILABLE: the database cannot be reached or read now
inline constexpr int ExitOutput = 74;      // EX_IOERR: standard output cannot be written
inline constexpr int ExitConfig = 78;      // EX_CONFIG: Option.ini names a store in a way that does not read

// A failure that ends the tool: the one-line message and the exit code.
class ERecordsError : public std::runtime_error {
public:
    ERecordsError(const std::string& message, int exitCode)
        : std::runtime_error(message), ExitCode(exitCode) {}
    const int ExitCode;
};

// One issue record as the tool shows it. Times are the store's text, "yyyy-mm-dd hh:nn:ss.zzz" in local
// time, empty when the column is; a stored text that does not read as a time is kept as it is, so that one
// damaged row is still shown rather than ending the report.
struct TCardRecord {
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    std::optional<int64_t> CardType;
    std::string LastCheckInTime;
    std::string CheckInTime;
    std::string CheckOutTime;
    bool IsCopy = false;
    std::string GuestName;
    std::string OpratingTime;
    // Still in the server's journal, not yet committed to the store.
    bool Pending = false;
    // Turned down by the store for its own content and kept in the server's journal instead.
    bool Refused = false;

    bool Failed() const { return CardNo == "0"; }
    // Every column equal: the same record, in the store and still in the journal after a crash.
    bool SameRecord(const TCardRecord& other) const;
};

// The store's form of a time read from a column: "yyyy-mm-dd hh:nn:ss.zzz" for anything that reads as a
// time, "" for an empty one, the text itself otherwise.
std::string CanonicalStoreTime(const std::string& text);

enum class TCardKind { Any, New, Copies };

// Which records to show. Times bound the moment of issue (OpratingTime): From inclusive, Before exclusive,
// both "yyyy-mm-dd hh:nn:ss" so that they compare as text with the stored times, with or without their
// milliseconds.
struct TCardFilter {
    std::optional<std::string> RoomNo;
    std::optional<std::string> From;
    std::optional<std::string> Before;
    std::optional<std::string> RegisterId;
    TCardKind Kind = TCardKind::Any;
    bool FailedOnly = false;

    bool Matches(const TCardRecord& record) const;
};

// Cards of one day of issue ("yyyy-mm-dd").
struct TDayCounts {
    std::string Day;
    int64_t Cards = 0;
    int64_t New = 0;
    int64_t Copies = 0;
    int64_t Failed = 0;
    int64_t Pending = 0;
};

// One store, open for reading inside one snapshot from Open to the end of the reader.
class TRecordReader {
public:
    TRecordReader() = default;
    TRecordReader(const TRecordReader&) = delete;
    TRecordReader& operator=(const TRecordReader&) = delete;
    virtual ~TRecordReader() = default;

    // The file's path or the server's host, port, database and user; never a password.
    virtual const std::string& Where() const = 0;
    // Newest first (by the moment of issue, then the order of writing); stops when visit returns false.
    virtual void ForEachCard(const TCardFilter& filter,
                             const std::function<bool(const TCardRecord&)>& visit) = 0;
    // The room's stored start time ("" for an empty column); nullopt when the room has no row.
    virtual std::optional<std::string> RoomTime(const std::string& roomNo) = 0;
    // Days in order, within the bounds of the filter (only From and Before are read).
    virtual std::vector<TDayCounts> CountByDay(const TCardFilter& filter) = 0;
};

// Raise ERecordsError with the reason and the exit code when the store cannot be opened or is not one.
std::unique_ptr<TRecordReader> OpenSqliteReader(const std::string& fileName);
std::unique_ptr<TRecordReader> OpenPostgresReader(const std::string& connectionString);

// Opens an SQLite file read-only and reads its schema once; the SQLite result code, with db open for its
// message also on failure. A database in WAL mode that nobody has open has no -wal and -shm files, and a
// reader who may not create them in the folder (one of the server's group) cannot read it the usual way; the
// file alone is then the whole database, and it is read as one that does not change.
int OpenSqliteReadOnly(const std::string& path, TSqliteConnection& db);
