#pragma once

#include "common/DateTimeUnit.h"
#include "operations/StagedWritesUnit.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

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

enum class TIssueCardResult {
    Issued,
    // The driver reported failure, no driver is present, or a copy card was refused because the room's
    // start could not be read or lies ahead of the clock.
    NotIssued,
    // The client had gone before the encoder was called: nothing was done.
    ClientGone,
};

// The driver raised after the card may have been written (its number could not be read back). The message
// is the driver's.
class EIssueCardDriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one issue-card run did.
struct TIssueCardRun {
    TIssueCardResult Result = TIssueCardResult::NotIssued;
    // Set when the driver raised after the card may have been written: its message. The issue record
    // (CardNo "0") and, for a new card, the room's time are staged all the same; the result is NotIssued.
    std::optional<std::string> DriverError;
    // What the run stored, staged only: the caller finishes it once the encoder is free, before it tells
    // anyone the outcome.
    TStagedWrites Writes;
};

// One issue-card run: chooses the start time (the check-in, or with UseNativeDoorlockDb the room's stored
// time for a copy card and the current time less DelayMinutes otherwise), calls Doorlock->IssueCard once,
// keeps the room's time up to date and, with SaveDoorlockRecord, stages the issue record. A copy card whose
// room time cannot be read (store away, nothing pending) is refused rather than written from the current
// time, which would supersede the room's real card; so is one whose room time lies ahead of the clock by
// more than a negative DelayMinutes and a minute (stored while the clock was ahead). A new card whose start
// is earlier than the room's stored one is written all the same, with a warning in the log and on stderr.
// ClientGone, when given, is asked right before the store is written and the encoder called.
// The caller holds EncoderLock() for the whole run, and finishes the run's writes after it.
TIssueCardRun RunIssueCard(const TIssueCardValues& values, int64_t& CardNo,
                           const std::function<bool()>& ClientGone = {});

// The room number: building, floor and room codes with nothing between them.
std::string RoomNumberOf(const TIssueCardValues& values);
