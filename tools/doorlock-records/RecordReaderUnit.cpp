/*
 * Brings times into one text form, tests records against a filter or each other, and opens an
 * SQLite file for reading. Filters compare times as text, which works because that form puts the
 * largest unit first. Opening tries the ordinary read-only mode, then an immutable one if no
 * write-ahead log lies beside the file.
 */
#include "RecordReaderUnit.h"

#include "records/SqliteDoorlockStoreUnit.h"

#include <filesystem>
#include <sqlite3.h>

std::string CanonicalStoreTime(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    try {
        return DateTimeToStoreText(StoreTextToDateTime(text));
    } catch (const EConvertError&) {
        return text;
    }
}

bool TCardRecord::SameRecord(const TCardRecord& other) const {
    return RegisterId == other.RegisterId && CardNo == other.CardNo && RoomNo == other.RoomNo &&
           CardType == other.CardType && LastCheckInTime == other.LastCheckInTime &&
           CheckInTime == other.CheckInTime && CheckOutTime == other.CheckOutTime && IsCopy == other.IsCopy &&
           GuestName == other.GuestName && OpratingTime == other.OpratingTime;
}

// An unset condition lets the record pass. With Before "2024-05-02 00:00:00", a record at
// "2024-05-02 00:00:00.000" is left out, since the longer text sorts after its own prefix.
bool TCardFilter::Matches(const TCardRecord& record) const {
    return (!RoomNo || record.RoomNo == *RoomNo) && (!From || record.OpratingTime >= *From) &&
           (!Before || record.OpratingTime < *Before) && (!RegisterId || record.RegisterId == *RegisterId) &&
           (Kind != TCardKind::New || !record.IsCopy) && (Kind != TCardKind::Copies || record.IsCopy) &&
           (!FailedOnly || record.Failed());
}

namespace {

// "file:" URI of a path for sqlite3_open_v2 with SQLITE_OPEN_URI, with the characters a URI gives a meaning
// escaped.
std::string SqliteUri(const std::string& path, const std::string& query) {
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char Hex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            uri += '%';
            // High half first: '?' is 0x3F, which gives 3 and 15, so "%3F".
            uri += Hex[byte >> 4];
            uri += Hex[byte & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}

int OpenReadOnly(const std::string& path, TSqliteConnection& db, const char* query) {
    const int opened = db.Open(SqliteUri(std::filesystem::absolute(path).string(), query),
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (opened != SQLITE_OK) {
        return opened;
    }
    sqlite3_extended_result_codes(db.Get(), 1);
    // As long as the server's own statements wait for the file: only while a checkpoint or a recovery of
    // the write-ahead log is under way.
    sqlite3_busy_timeout(db.Get(), SqliteBusyTimeoutMs);
    // Opening alone does not read the schema, so a file that is no database shows itself here.
    return db.Exec("select count(*) from sqlite_master");
}

} // namespace

int OpenSqliteReadOnly(const std::string& path, TSqliteConnection& db) {
    const int result = OpenReadOnly(path, db, "mode=ro");
    const int kind = result & 0xff;
    std::error_code error;
    // An immutable open ignores the write-ahead log, so commits still in a -wal file would be
    // missed. If its absence cannot be established, the first result stands.
    if ((kind == SQLITE_READONLY || kind == SQLITE_CANTOPEN) && db &&
        !std::filesystem::exists(path + "-wal", error) && !error) {
        db.Close();
        return OpenReadOnly(path, db, "mode=ro&immutable=1");
    }
    return result;
}
