#pragma once

#include "common/DateTimeUnit.h"

#include <cstdint>
#include <string>
#include <string_view>

// The values of one guest card to write, as the caller has read them.
struct TIssueCardValues {
    std::string RegisterId;
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomCode;
    std::string GuestName;
    // The check-in to start from when the stored room times are not used, and the check-in of the issue
    // record: for a request, moved earlier by DelayMinutes; for the test dialog, as typed.
    TDateTime CheckIn = 0;
    // The card's end and the check-out of the issue record: for a request, moved later by DelayMinutes2.
    TDateTime CheckOut = 0;
    bool IsCopy = false;
};

// One issue-card run: chooses the start time (the check-in, or with UseNativeDoorlockDb the room's stored
// time for a copy card and the current time less DelayMinutes otherwise), calls Doorlock->IssueCard once,
// keeps the room's time up to date and, with SaveDoorlockRecord, stores the issue record. Returns the
// driver's result; CardNo is what the driver set. Raises what the driver raises (an unreadable card
// identifier), after which nothing more is stored. The caller holds EncoderLock() for the whole run.
bool RunIssueCard(const TIssueCardValues& values, int64_t& CardNo);

// The room number: building, floor and room codes with nothing between them.
std::string RoomNumberOf(const TIssueCardValues& values);

// The copy flag's text: a decimal number is true when it is not zero; otherwise "true" or "false" in any
// letter case; anything else is false.
bool ReadCopyFlag(std::string_view text);
