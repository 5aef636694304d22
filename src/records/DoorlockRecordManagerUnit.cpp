#include "records/DoorlockRecordManagerUnit.h"

#include "records/SqliteDoorlockStoreUnit.h"

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

TDoorlockRecordManager::TDoorlockRecordManager(std::string fileName, TLog log)
    : TDoorlockRecordManager(fileName, std::make_unique<TSqliteDoorlockStore>(fileName), log) {}

TDoorlockRecordManager::TDoorlockRecordManager(std::string fileName, std::unique_ptr<TDoorlockStore> store,
                                               TLog log)
    : FileName(std::move(fileName)), JournalFileName(JournalFileNameFor(FileName)),
      journal_(std::make_unique<TJournalKeeper>(JournalFileName, log)),
      reader_(std::make_unique<TRoomTimeReader>(store->NewConnection(), log)),
      writer_(std::make_unique<TRecordWriter>(std::move(store), *journal_, *reader_, log)) {}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    // The writer was given the reader, so it must end before the reader closes.
    writer_.reset();
    reader_->Close();
}

void TDoorlockRecordManager::Open() {
    writer_->OpenStore();
    reader_->Open();
}

TRoomTimeLookup TDoorlockRecordManager::LookUpLastCheckInTime(const std::string& RoomNo, TLookupRetry retry) {
    // A staged time wins, since the database may still hold an older one.
    if (const std::optional<TDateTime> staged = writer_->NewestRoomTime(RoomNo)) {
        return {TRoomTimeLookup::TState::Found, *staged, {}};
    }
    return reader_->LookUp(RoomNo, retry);
}

int64_t TDoorlockRecordManager::Write(std::vector<TJournalEntry> entries) {
    const int64_t staged = Stage(std::move(entries));
    WaitUntilJournaled(staged);
    return staged;
}

void TDoorlockRecordManager::WaitUntilDurable(int64_t staged) {
    WaitUntilJournaled(staged);
    // The wait's result is dropped: after 500 ms the caller goes on regardless.
    if (staged != 0 && SharedWithOtherDesks()) {
        WaitUntilWritten(staged, AnswerWait);
    }
}
