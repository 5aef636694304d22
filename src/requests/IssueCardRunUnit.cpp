/*
 * Carries out one issue-card run against the process-wide options, record store and encoder
 * driver. RunIssueCard settles the start time, gives a gone client a last chance to end the run,
 * calls the driver once, then hands the store the entries that follow from the result. A driver
 * exception is held back until those entries are handed over and leaves as EIssueCardDriverError.
 * ReadCopyFlag supplies the IsCopy value that steers the choice of the start time.
 */
#include "requests/IssueCardRunUnit.h"

#include "common/ClockUnit.h"
#include "common/TextUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

#include <exception>
#include <optional>

namespace {

void Log(std::string_view text) {
    if (LogFile != nullptr) {
        LogFile->WriteLog(text);
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number with optional sign, fraction and exponent, blanks around it allowed; its value only
// matters as zero or not, so the digits are never converted and no size overflows.
std::optional<bool> ReadDecimalIsNonZero(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    // Tells a text without digits, such as "." or "-", from a real zero; "5." and ".5" both count
    // as numbers.
    bool digits = false;
    bool nonZero = false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        digits = true;
        nonZero = nonZero || text[i] != '0';
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i) {
            digits = true;
            nonZero = nonZero || text[i] != '0';
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    // The exponent is checked for form but cannot change the answer: "0e5" is zero and "1e-400" is
    // not, though a double would round it to zero. "1e" is no number.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (i >= text.size() || !IsDigit(text[i])) {
            return std::nullopt;
        }
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
        }
    }
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return nonZero;
}

} // namespace

// An empty optional means "not a number", which is different from false: "0.0" is settled here as
// false, while "TRUE" goes on to the word comparison.
bool ReadCopyFlag(std::string_view text) {
    if (const std::optional<bool> number = ReadDecimalIsNonZero(text)) {
        return *number;
    }
    return EqualsIgnoringAsciiCase(text, "true");
}

// The lookup, the stored room time and the issue record all use this joined text, so they must
// agree on it.
std::string RoomNumberOf(const TIssueCardValues& values) {
    return values.BuildingCode + values.FloorCode + values.RoomCode;
}

TIssueCardResult RunIssueCard(const TIssueCardValues& values, int64_t& CardNo,
                              const std::function<bool()>& ClientGone, int64_t* Journaled) {
    const std::string roomNo = RoomNumberOf(values);
    // Without options both switches are off and the delay is zero: the start stays values.CheckIn
    // and no record is stored.
    const bool useRoomTimes = SysOption != nullptr && SysOption->UseNativeDoorlockDb.Get();
    const bool saveRecord = SysOption != nullptr && SysOption->SaveDoorlockRecord.Get();
    const int delayMinutes = SysOption != nullptr ? SysOption->DelayMinutes.Get() : 0;
    TDoorlockRecordManager* const store = DoorlockRecordManager;

    // The record keeps the chosen start beside the check-in and check-out as given. The clock is
    // read when the entry is built, which on the normal path is after the driver call.
    const auto issueRecord = [&](const std::string& cardNo, TDateTime start) {
        TJournalEntry entry;
        entry.Kind = TJournalEntry::TKind::IssueCardRecord;
        entry.Record = {
            values.RegisterId, cardNo,           roomNo,       1, start, values.CheckIn, values.CheckOut,
            values.IsCopy,     values.GuestName, Clock().Now()};
        return entry;
    };

    // With Journaled the caller waits for the disk once the encoder is free; otherwise it is waited for here.
    const auto storeWrites = [&](std::vector<TJournalEntry> entries) {
        // A run that ends before reaching this leaves the caller's *Journaled as it was.
        if (Journaled == nullptr) {
            store->Write(std::move(entries));
        } else {
            *Journaled = store->Stage(std::move(entries));
        }
    };

    TDateTime start = values.CheckIn;
    bool enterRoom = false;
    if (useRoomTimes) {
        // Zero stands for "not chosen yet"; a new card, or a copy without a store, keeps it until
        // the clock fills it in below.
        start = 0;
        if (values.IsCopy && store != nullptr) {
            const TRoomTimeLookup found = store->LookUpLastCheckInTime(roomNo);
            // A failed lookup is not the same as a room without a time: no start is made up, the
            // driver is not called, and the attempt is recorded with card number "0" and start 0.
            if (found.State == TRoomTimeLookup::TState::Unknown) {
                // This branch returns before the common check further down, so it asks for itself;
                // a gone client leaves no record.
                if (ClientGone && ClientGone()) {
                    return TIssueCardResult::ClientGone;
                }
                Log("无法读取房间" + EscapeForLog(roomNo) + "的入住时间，未制作复制卡: " + found.Reason);
                if (saveRecord) {
                    storeWrites({issueRecord("0", 0)});
                }
                return TIssueCardResult::NotIssued;
            }
            start = found.Time;
            // A copy card for a room with no stored time enters the room before the encoder is called.
            enterRoom = found.State == TRoomTimeLookup::TState::NoTime;
        }
        if (start == 0) {
            // With DelayMinutes at 10, a run at 14:00 starts the card at 13:50.
            start = IncMinutes(Clock().Now(), -delayMinutes);
        }
    }

    // The last exit that leaves no trace, since AddRoom and the driver call follow. An empty
    // function counts as a client that is still there.
    if (ClientGone && ClientGone()) {
        return TIssueCardResult::ClientGone;
    }
    // Set only after a lookup, so store is not null here.
    if (enterRoom) {
        store->AddRoom(roomNo, start);
    }

    bool issued = false;
    std::exception_ptr failure;
    if (Doorlock != nullptr) {
        try {
            issued = Doorlock->IssueCard(values.RegisterId, values.BuildingCode, values.FloorCode,
                                         values.RoomCode, values.GuestName, start, start, values.CheckOut,
                                         values.CheckOut, values.IsCopy, CardNo);
        } catch (...) {
            // Kept rather than passed on, because the room time and the record still have to be
            // stored.
            failure = std::current_exception();
        }
    }

    if (store != nullptr) {
        std::vector<TJournalEntry> entries;
        // A driver that raised did so after writing the card, which is valid on the encoder: the room's
        // time must follow it, or the room's next copy card would supersede it.
        if ((issued || failure) && useRoomTimes && !values.IsCopy) {
            entries.push_back(TJournalEntry::Room(TJournalEntry::TKind::UpdateRoom, roomNo, start));
        }
        // Failed attempts are recorded too. After an exception the number is given as "0",
        // whatever CardNo holds.
        if (saveRecord) {
            entries.push_back(issueRecord(failure ? "0" : std::to_string(CardNo), start));
        }
        storeWrites(std::move(entries));
    }
    // Rethrown to reach its text, so that callers deal with one exception type whatever the driver
    // threw.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            throw EIssueCardDriverError(error.what());
        } catch (...) {
            throw EIssueCardDriverError("Unknown exception");
        }
    }
    return issued ? TIssueCardResult::Issued : TIssueCardResult::NotIssued;
}
