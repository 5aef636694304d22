#include "records/DoorlockRecordManagerUnit.h"

#include "records/LogFileUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"

#include <exception>

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

namespace {

void Log(std::string_view text) {
    if (LogFile != nullptr) {
        LogFile->WriteLog(text);
    }
}

} // namespace

TDoorlockRecordManager::TDoorlockRecordManager(std::string fileName)
    : FileName(std::move(fileName)), store_(std::make_unique<TSqliteDoorlockStore>(FileName)) {}

TDoorlockRecordManager::TDoorlockRecordManager(std::string fileName, std::unique_ptr<TDoorlockStore> store)
    : FileName(std::move(fileName)), store_(std::move(store)) {}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    std::lock_guard lock(mutex_);
    store_->Close();
}

void TDoorlockRecordManager::Open() {
    std::lock_guard lock(mutex_);
    try {
        store_->Open();
    } catch (const std::exception& error) {
        Log(error.what());
    }
}

// The frame of every operation: the store's lock, a database opened first if it is not, the operation,
// and a failure's message logged and absorbed.
template <typename Operation> void TDoorlockRecordManager::Run(Operation&& operation) {
    std::lock_guard lock(mutex_);
    try {
        if (!store_->IsOpen()) {
            try {
                store_->Open();
            } catch (const std::exception& error) {
                // A database that opened but lacks a table is still used: each statement says what it misses.
                if (!store_->IsOpen()) {
                    throw;
                }
                Log(error.what());
            }
        }
        operation();
    } catch (const std::exception& error) {
        Log(error.what());
    }
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    TDateTime result = 0;
    Run([&] { result = store_->GetLastCheckInTime(RoomNo); });
    return result;
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
    Run([&] {
        if (store_->UpdateLastCheckInTime(RoomNo, LastCheckInTime) == 0) {
            AddRoomLocked(RoomNo, LastCheckInTime);
        }
    });
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    Run([&] { AddRoomLocked(RoomNo, LastCheckInTime); });
}

void TDoorlockRecordManager::AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime) {
    if (store_->AddRoom(RoomNo, LastCheckInTime)) {
        Log("新建房间" + RoomNo);
    } else {
        // Another desk entered the room first; its time stays.
        Log("房间" + RoomNo + "已存在，未新建");
    }
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                                const std::string& RoomNo, int32_t CardType,
                                                TDateTime LastCheckInTime, TDateTime CheckInTime,
                                                TDateTime CheckOutTime, bool IsCopy,
                                                const std::string& GuestName, TDateTime OpratingTime) {
    const TIssueCardRecord record{RegisterId,  CardNo,       RoomNo, CardType,  LastCheckInTime,
                                  CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime};
    Run([&] { store_->AddIssueCardRecord(record); });
}
