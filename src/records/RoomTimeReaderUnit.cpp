/*
 * Answers a room's newest check-in time from the database, one query at a time under
 * connectionMutex_, and turns an EDatabaseError into an Unknown result with its reason. A failure
 * that is not a refusal starts a pause, kept under pauseMutex_, in which AfterPause lookups get
 * the stored reason back without a query. StoreAnswered ends the pause, called by a lookup that
 * succeeds or from outside.
 */
#include "records/RoomTimeReaderUnit.h"

#include "records/LogFileUnit.h"

#include <algorithm>

using std::chrono::steady_clock;

TRoomTimeReader::TRoomTimeReader(std::unique_ptr<TDoorlockStore> connection, TLog log)
    : log_(log), connection_(std::move(connection)) {}

void TRoomTimeReader::Open() {
    std::lock_guard connection(connectionMutex_);
    try {
        connection_->SetWaitLimit(LookupWait);
        connection_->Open();
    } catch (const EDatabaseError&) {
    }
}

void TRoomTimeReader::Close() {
    std::lock_guard connection(connectionMutex_);
    connection_->Close();
}

TRoomTimeLookup TRoomTimeReader::LookUp(const std::string& RoomNo, TLookupRetry retry) {
    TRoomTimeLookup result;
    {
        // One lookup waits for a database that does not answer; those right after it do not.
        if (retry == TLookupRetry::AfterPause && paused_.load(std::memory_order_acquire)) {
            // Looked at before connectionMutex_ is taken, so a paused lookup returns at once even
            // while another still waits for the database.
            std::lock_guard pause(pauseMutex_);
            if (steady_clock::now() < retryAt_) {
                result.State = TRoomTimeLookup::TState::Unknown;
                result.Reason = failure_;
                return result;
            }
        }
    }
    std::lock_guard connection(connectionMutex_);
    try {
        connection_->SetWaitLimit(LookupWait);
        EnsureStoreOpen(*connection_, log_);
        const TDateTime time = connection_->GetLastCheckInTime(RoomNo);
        // No row, a NULL column and a stored 0 look the same here.
        result.State = time != 0 ? TRoomTimeLookup::TState::Found : TRoomTimeLookup::TState::NoTime;
        result.Time = time;
        StoreAnswered();
    } catch (const EDatabaseError& error) {
        result.State = TRoomTimeLookup::TState::Unknown;
        result.Reason = error.what();
        log_.Write(error.what());
        // A refusal is an answer, so it starts no pause.
        if (!error.Refused) {
            std::lock_guard pause(pauseMutex_);
            failure_ = error.what();
            retryAt_ = steady_clock::now() + retryInterval_;
            paused_.store(true, std::memory_order_release);
            // Doubled after use: failures in a row pause 2000, 4000, 8000, 16000, then 30000 ms,
            // where 32000 is cut to the limit.
            retryInterval_ = std::min(retryInterval_ * 2, MaxLookupRetryInterval);
        }
    }
    return result;
}

void TRoomTimeReader::StoreAnswered() {
    if (!paused_.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard pause(pauseMutex_);
    paused_.store(false, std::memory_order_release);
    retryAt_ = {};
    retryInterval_ = LookupRetryInterval;
}

void EnsureStoreOpen(TDoorlockStore& store, const TLog& log) {
    if (store.IsOpen()) {
        return;
    }
    try {
        store.Open();
    } catch (const EDatabaseError& error) {
        // A database that opened but lacks a table is still used: each statement says what it misses.
        if (!store.IsOpen()) {
            throw;
        }
        log.Write(error.what());
    }
}
