#pragma once

#include "records/DoorlockStoreUnit.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

// The door-lock record store: room check-in times and issue records. Every operation runs under the
// store's lock, logs its failure and returns normally; no failure reaches the caller. An operation on a
// database that is not open tries to open it first, so a file put in place later is used from then on.
// An issue record that could not be stored for want of the database (not for a refusal of the row) is
// kept and stored before the next operation that finds the database; those still waiting when the store
// is released are written to the log in full.
class TDoorlockRecordManager {
public:
    // Client.mdb (SQLite) at FileName.
    explicit TDoorlockRecordManager(std::string fileName);
    // Another engine, e.g. a server database shared by several front desks.
    TDoorlockRecordManager(std::string fileName, std::unique_ptr<TDoorlockStore> store);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // The start-up step: opens the database; a failure's message goes to the log and nothing else.
    void Open();

    TDateTime GetLastCheckInTime(const std::string& RoomNo);
    void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string& GuestName, TDateTime OpratingTime);

    const std::string FileName;

private:
    template <typename Operation, typename OnFailure> void Run(Operation&& operation, OnFailure&& onFailure);
    template <typename Operation> void Run(Operation&& operation);
    void AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime);
    void StorePendingLocked();

    std::mutex mutex_;
    std::unique_ptr<TDoorlockStore> store_;
    // Issue records the database could not take when they came (busy, locked by another program, not
    // reachable): their requests were answered, so they are stored in order before any later operation.
    std::deque<TIssueCardRecord> pending_;
};

// The most issue records kept waiting for the database; beyond it the oldest is written to the log and
// dropped.
inline constexpr size_t MaxPendingIssueCardRecords = 10000;

extern TDoorlockRecordManager* DoorlockRecordManager;
