#include "PendingJournalUnit.h"

#include "records/RecordJournalUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sqlite3.h>

namespace {

std::string Text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string()
                           : std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

struct TDatabaseClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct TStatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

} // namespace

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
    const auto fail = [&](sqlite3* db, int result) {
        const int kind = result & 0xff;
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        throw ERecordsError("cannot read the server's journal " + fileName + ": " + message,
                            kind == SQLITE_NOTADB || kind == SQLITE_CORRUPT  ? ExitNotAStore
                            : kind == SQLITE_CANTOPEN || kind == SQLITE_PERM ? ExitNoStore
                                                                             : ExitUnavailable);
    };
    sqlite3* raw = nullptr;
    // The server holds the journal open and locked while it runs; a read-only connection in WAL mode reads
    // a snapshot beside it and never writes, so it never delays the server's next append.
    const int opened = OpenSqliteReadOnly(fileName, &raw);
    const std::unique_ptr<sqlite3, TDatabaseClose> db(raw);
    if (opened != SQLITE_OK) {
        fail(raw, opened);
    }

    sqlite3_stmt* rawStatement = nullptr;
    int result =
        sqlite3_prepare_v2(raw, "select 1 from sqlite_master where type='table' and name='T_PendingWrite'",
                           -1, &rawStatement, nullptr);
    std::unique_ptr<sqlite3_stmt, TStatementFinalize> statement(rawStatement);
    if (result != SQLITE_OK) {
        fail(raw, result);
    }
    result = sqlite3_step(rawStatement);
    if (result == SQLITE_DONE) {
        // A journal the server is only now making holds nothing yet.
        return journal;
    }
    if (result != SQLITE_ROW) {
        fail(raw, result);
    }
    statement.reset();

    try {
        for (const TRefusedWrite& refused : ReadRefusedWrites(raw, fileName)) {
            const TIssueCardRecord& r = refused.Entry.Record;
            const auto time = [](TDateTime value) {
                return value == 0 ? std::string() : DateTimeToStoreText(value);
            };
            if (refused.Entry.Kind != TJournalEntry::TKind::IssueCardRecord) {
                if (refused.AnswersLookups) {
                    journal.RefusedRoomTimes.push_back({r.RoomNo, time(r.LastCheckInTime)});
                }
                continue;
            }
            // The store holds this one, with "?" for the characters it could not take.
            if (refused.Substituted) {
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
        throw ERecordsError("cannot read the refused rows of the server's journal " + fileName + ": " +
                                failure.what(),
                            ExitUnavailable);
    }

    result =
        sqlite3_prepare_v2(raw,
                           "select Kind, RoomNo, LastCheckInTime, RegisterId, CardNo, CardType, CheckInTime, "
                           "CheckOutTime, IsCopy, GuestName, OpratingTime from T_PendingWrite order by Seq",
                           -1, &rawStatement, nullptr);
    statement.reset(rawStatement);
    if (result != SQLITE_OK) {
        fail(raw, result);
    }
    while ((result = sqlite3_step(rawStatement)) == SQLITE_ROW) {
        const std::string kind = Text(rawStatement, 0);
        if (kind == "IssueCardRecord") {
            TCardRecord record;
            record.RoomNo = Text(rawStatement, 1);
            record.LastCheckInTime = CanonicalStoreTime(Text(rawStatement, 2));
            record.RegisterId = Text(rawStatement, 3);
            record.CardNo = Text(rawStatement, 4);
            if (sqlite3_column_type(rawStatement, 5) != SQLITE_NULL) {
                record.CardType = sqlite3_column_int64(rawStatement, 5);
            }
            record.CheckInTime = CanonicalStoreTime(Text(rawStatement, 6));
            record.CheckOutTime = CanonicalStoreTime(Text(rawStatement, 7));
            record.IsCopy = sqlite3_column_int64(rawStatement, 8) != 0;
            record.GuestName = Text(rawStatement, 9);
            record.OpratingTime = CanonicalStoreTime(Text(rawStatement, 10));
            record.Pending = true;
            journal.Records.push_back(std::move(record));
        } else if (kind == "UpdateRoom" || kind == "AddRoom") {
            journal.RoomTimes.push_back({Text(rawStatement, 1), CanonicalStoreTime(Text(rawStatement, 2))});
        }
    }
    if (result != SQLITE_DONE) {
        fail(raw, result);
    }
    return journal;
}
