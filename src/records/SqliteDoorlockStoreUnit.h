#pragma once

#include "common/Platform.h"
#include "records/DoorlockStoreUnit.h"
#include "records/SqliteUnit.h"

#include <memory>
#include <string>
#include <string_view>

// How long a statement waits for a database that another connection or process holds busy.
inline constexpr int SqliteBusyTimeoutMs = 3000;

// Every column the store writes or reads; preparing these finds a missing table or column at opening.
inline constexpr const char* SqliteStoreSchemaChecks[] = {
    "select RoomNo, LastCheckInTime from T_Room where 0",
    "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, "
    "GuestName, OpratingTime from T_IssueCardRecord where 0",
};

// The record store's tables in an SQLite file (Client.mdb). The file is opened read-write and never created.
// Times are ISO text in local time with milliseconds; every commit reaches the disk before it returns.
class TSqliteDoorlockStore : public TDoorlockStore {
public:
    explicit TSqliteDoorlockStore(std::string fileName);
    ~TSqliteDoorlockStore() override;

    std::unique_ptr<TDoorlockStore> NewConnection() const override;
    void Open() override;
    // False also when the file at the path is no longer the one that was opened.
    bool IsOpen() const override;
    void Close() override;

    TDateTime GetLastCheckInTime(const std::string& RoomNo) override;
    int64_t UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    bool AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    void AddIssueCardRecord(const TIssueCardRecord& record) override;
    bool HasIssueCardRecord(const TIssueCardRecord& record) override;
    void BeginBatch() override;
    void CommitBatch() override;
    void RollbackBatch() noexcept override;
    void SetWaitLimit(std::chrono::milliseconds limit) override;

private:
    // A prepared statement kept for the life of the connection; reset before and after each use.
    TSqliteStatement& Prepare(TSqliteStatement& slot, const char* sql);
    void CheckSchema();

    const std::string fileName_;
    TSqliteConnection db_;
    // The file that was opened; another file put at the path (a restored copy, a new one) is opened anew.
    TFileIdentity identity_;
    TSqliteStatement select_;
    TSqliteStatement update_;
    TSqliteStatement insertRoom_;
    TSqliteStatement insertRecord_;
    TSqliteStatement findRecord_;
    int busyTimeoutMs_ = SqliteBusyTimeoutMs;
};

// Times as the store writes them: "2024-03-05 14:07:59.000".
std::string DateTimeToStoreText(TDateTime value);
// Reads that form, the form without milliseconds, or a number of days since 1899-12-30; raises
// EConvertError for anything else. The empty text gives 0.
TDateTime StoreTextToDateTime(std::string_view text);
