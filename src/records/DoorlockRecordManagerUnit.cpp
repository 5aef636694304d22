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

// A record that is not going to reach the database, in a form from which it can be entered by hand.
std::string LostRecordEntry(const TIssueCardRecord& r) {
    return "Issue record not stored: RegisterId=" + r.RegisterId + " CardNo=" + r.CardNo +
           " RoomNo=" + r.RoomNo + " CardType=" + std::to_string(r.CardType) +
           " LastCheckInTime=" + DateTimeToStoreText(r.LastCheckInTime) +
           " CheckInTime=" + DateTimeToStoreText(r.CheckInTime) +
           " CheckOutTime=" + DateTimeToStoreText(r.CheckOutTime) + " IsCopy=" + (r.IsCopy ? "1" : "0") +
           " GuestName=" + r.GuestName + " OpratingTime=" + DateTimeToStoreText(r.OpratingTime);
}

} // namespace

TDoorlockRecordManager::TDoorlockRecordManager(std::string fileName)
    : FileName(std::move(fileName)), store_(std::make_unique<TSqliteDoorlockStore>(FileName)) {}

TDoorlockRecordManager::TDoorlockRecordManager(std::string fileName, std::unique_ptr<TDoorlockStore> store)
    : FileName(std::move(fileName)), store_(std::move(store)) {}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    std::lock_guard lock(mutex_);
    if (!pending_.empty()) {
        try {
            if (!store_->IsOpen()) {
                store_->Open();
            }
            StorePendingLocked();
        } catch (const std::exception& error) {
            Log(error.what());
        }
    }
    for (const TIssueCardRecord& record : pending_) {
        Log(LostRecordEntry(record));
    }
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
// and a failure's message logged and absorbed; onFailure sees the failure after it has been logged.
template <typename Operation, typename OnFailure>
void TDoorlockRecordManager::Run(Operation&& operation, OnFailure&& onFailure) {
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
        onFailure(error);
    }
}

template <typename Operation> void TDoorlockRecordManager::Run(Operation&& operation) {
    Run(std::forward<Operation>(operation), [](const std::exception&) {});
}

// Stops at the first record the database cannot take yet; a refused record is logged in full and dropped.
void TDoorlockRecordManager::StorePendingLocked() {
    size_t stored = 0;
    const auto announce = [&] {
        if (stored > 0) {
            Log("Stored " + std::to_string(stored) + " issue records that had waited for the database");
        }
    };
    while (!pending_.empty()) {
        try {
            store_->AddIssueCardRecord(pending_.front());
            ++stored;
        } catch (const EDatabaseError& error) {
            if (!error.Refused) {
                announce();
                throw;
            }
            Log(error.what());
            Log(LostRecordEntry(pending_.front()));
        }
        pending_.pop_front();
    }
    announce();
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
        StorePendingLocked();
    });
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    Run([&] {
        AddRoomLocked(RoomNo, LastCheckInTime);
        StorePendingLocked();
    });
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
    // Earlier records go first, so the table keeps the order of the answers.
    Run(
        [&] {
            StorePendingLocked();
            store_->AddIssueCardRecord(record);
        },
        [&](const std::exception& error) {
            const auto* database = dynamic_cast<const EDatabaseError*>(&error);
            if (database != nullptr && database->Refused) {
                return;
            }
            if (pending_.size() >= MaxPendingIssueCardRecords) {
                Log(LostRecordEntry(pending_.front()));
                pending_.pop_front();
            }
            pending_.push_back(record);
        });
}
