/*
 * Builds a TPendingJournal from the journal file over one read-only SQLite connection. Refused
 * writes come first, as typed entries from ReadRefusedWrites; then the same statement object is
 * prepared again to read the waiting rows column by column. A missing file or a missing table
 * gives an empty result, while other failures leave as ERecordsError with an exit code that tells
 * a bad file from one that is out of reach or busy.
 */
#include "PendingJournalUnit.h"

#include "records/RecordJournalUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sqlite3.h>

TPendingJournal ReadPendingJournal(const std::string& fileName) {
    TPendingJournal journal;
    std::error_code error;
    if (!std::filesystem::exists(fileName, error)) {
        if (error) {
            throw ERecordsError("cannot read the server's journal " + fileName + ": " + error.message(),
                                ExitNoStore);
        }
        return journal;
    }
    // The message is copied into a std::string before the throw, because unwinding closes the
    // connection that owns the text of sqlite3_errmsg.
    const auto fail = [&](sqlite3* db, int result) {
        // SQLite's extended codes keep the primary code in the low byte: SQLITE_CANTOPEN_ISDIR is
        // 526, and 526 & 0xff is 14, SQLITE_CANTOPEN. Without the mask such a result would fall
        // through to ExitUnavailable.
        const int kind = result & 0xff;
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        throw ERecordsError("cannot read the server's journal " + fileName + ": " + message,
                            kind == SQLITE_NOTADB || kind == SQLITE_CORRUPT  ? ExitNotAStore
                            : kind == SQLITE_CANTOPEN || kind == SQLITE_PERM ? ExitNoStore
                                                                             : ExitUnavailable);
    };
    TSqliteConnection db;
    // The server holds the journal open and locked while it runs; a read-only connection in WAL mode reads
    // a snapshot beside it and never writes, so it never delays the server's next append.
    const int opened = OpenSqliteReadOnly(fileName, db);
    sqlite3* raw = db.Get();
    if (opened != SQLITE_OK) {
        fail(raw, opened);
    }

    TSqliteStatement statement;
    int result = statement.Prepare(raw, JournalTableExistsSql(PendingWriteTable));
    if (result != SQLITE_OK) {
        fail(raw, result);
    }
    result = statement.Step();
    if (result == SQLITE_DONE) {
        // A journal the server is only now making holds nothing yet.
        return journal;
    }
    if (result != SQLITE_ROW) {
        fail(raw, result);
    }
    statement.Finalize();

    try {
        for (const TRefusedWrite& refused : ReadRefusedWrites(raw, fileName)) {
            const TIssueCardRecord& r = refused.Entry.Record;
            // A zero time means none was given and becomes empty text, which the output shows as
            // an empty cell or null.
            const auto time = [](TDateTime value) {
                return value == 0 ? std::string() : DateTimeToStoreText(value);
            };
            // Of the refused entries that are not issue records, those that still answer lookups
            // leave a room time; the rest are dropped.
            if (refused.Entry.Kind != TJournalEntry::TKind::IssueCardRecord) {
                if (refused.AnswersLookups) {
                    journal.RefusedRoomTimes.push_back({r.RoomNo, time(r.LastCheckInTime)});
                }
                continue;
            }
            // The store holds this one, with "?" for the characters it could not take.
            if (refused.Substituted) {
                // Kept here, the card would be marked Refused although the store has it.
                continue;
            }
            TCardRecord record;
            record.RegisterId = r.RegisterId;
            record.CardNo = r.CardNo;
            record.RoomNo = r.RoomNo;
            record.CardType = r.CardType;
            record.LastCheckInTime = time(r.LastCheckInTime);
            record.CheckInTime = time(r.CheckInTime);
            record.CheckOutTime = time(r.CheckOutTime);
            record.IsCopy = r.IsCopy;
            record.GuestName = r.GuestName;
            record.OpratingTime = time(r.OpratingTime);
            record.Refused = true;
            journal.Records.push_back(std::move(record));
        }
    } catch (const EJournalError& failure) {
        // Callers need to handle just one exception type, so the journal's own error is turned
        // into ERecordsError.
        throw ERecordsError("cannot read the refused rows of the server's journal " + fileName + ": " +
                                failure.what(),
                            ExitUnavailable);
    }

    // The entry's columns as the server's journal makes them.
    result = statement.Prepare(raw, "select " + JournalEntryColumns() + " from " +
                                        std::string(PendingWriteTable) + " order by Seq");
    if (result != SQLITE_OK) {
        fail(raw, result);
    }
    // The column numbers below follow the order of JournalEntryColumns, so a change there must be
    // made here too. The last result is kept for the check after the loop, which tells the end of
    // the rows from a failed read.
    while ((result = statement.Step()) == SQLITE_ROW) {
        const std::string kind = statement.ColumnText(0);
        if (kind == "IssueCardRecord") {
            TCardRecord record;
            record.RoomNo = statement.ColumnText(1);
            record.LastCheckInTime = CanonicalStoreTime(statement.ColumnText(2));
            record.RegisterId = statement.ColumnText(3);
            record.CardNo = statement.ColumnText(4);
            // A null leaves CardType unset, which the output keeps apart from a stored 0.
            if (!statement.ColumnIsNull(5)) {
                record.CardType = statement.ColumnInt64(5);
            }
            record.CheckInTime = CanonicalStoreTime(statement.ColumnText(6));
            record.CheckOutTime = CanonicalStoreTime(statement.ColumnText(7));
            record.IsCopy = statement.ColumnInt64(8) != 0;
            record.GuestName = statement.ColumnText(9);
            record.OpratingTime = CanonicalStoreTime(statement.ColumnText(10));
            record.Pending = true;
            journal.Records.push_back(std::move(record));
        } else if (kind == "UpdateRoom" || kind == "AddRoom") {
            // Rooms are not merged: two writes for one room give two elements in Seq order, and a
            // reader must let the later one win.
            journal.RoomTimes.push_back(
                {statement.ColumnText(1), CanonicalStoreTime(statement.ColumnText(2))});
        }
    }
    if (result != SQLITE_DONE) {
        fail(raw, result);
    }
    return journal;
}
