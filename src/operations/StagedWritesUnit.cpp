#include "operations/StagedWritesUnit.h"

#include "records/DoorlockRecordManagerUnit.h"

#include <utility>

TStagedWrites::TStagedWrites(TStagedWrites&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), staged_(std::exchange(other.staged_, 0)) {}

TStagedWrites& TStagedWrites::operator=(TStagedWrites&& other) noexcept {
    if (this != &other) {
        Finish();
        store_ = std::exchange(other.store_, nullptr);
        staged_ = std::exchange(other.staged_, 0);
    }
    return *this;
}

TStagedWrites::~TStagedWrites() {
    Finish();
}

void TStagedWrites::Stage(TDoorlockRecordManager& store, std::vector<TJournalEntry> entries) {
    // One operation writes to one store; a second stage there only moves the number on.
    if (store_ != nullptr && store_ != &store) {
        Finish();
    }
    const int64_t staged = store.Stage(std::move(entries));
    if (staged != 0) {
        store_ = &store;
        staged_ = staged;
    }
}

void TStagedWrites::Finish() noexcept {
    if (store_ == nullptr) {
        return;
    }
    // The manager logs its failures and never raises them.
    std::exchange(store_, nullptr)->WaitUntilDurable(std::exchange(staged_, 0));
}
