#pragma once

#include "records/RecordJournalUnit.h"

#include <cstdint>
#include <vector>

class TDoorlockRecordManager;

// The store's writes of one operation: staged while it holds the encoder, so that lookups find them at
// once, and made durable by Finish once the encoder is free (the store's WaitUntilDurable).
// Every card operation finishes this way, a request before its answer and the test dialog before its
// button returns; writes not finished by hand are finished as the object ends, so that nothing staged is
// left out of the journal.
class TStagedWrites {
public:
    TStagedWrites() = default;
    TStagedWrites(TStagedWrites&& other) noexcept;
    TStagedWrites& operator=(TStagedWrites&& other) noexcept;
    TStagedWrites(const TStagedWrites&) = delete;
    TStagedWrites& operator=(const TStagedWrites&) = delete;
    ~TStagedWrites();

    void Stage(TDoorlockRecordManager& store, std::vector<TJournalEntry> entries);
    // Returns once everything staged here is durable; at once when nothing is.
    void Finish() noexcept;

private:
    TDoorlockRecordManager* store_ = nullptr;
    int64_t staged_ = 0;
};
