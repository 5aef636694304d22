#pragma once

#include "common/DateTimeUnit.h"
#include "common/ResultUnit.h"
#include "operations/RequestContextUnit.h"
#include "operations/StagedWritesUnit.h"

#include <cstdint>
#include <functional>
#include <string>

// The values of one guest card to write, as the caller has read them: a request's body as sent, or the
// test dialog's boxes as typed.
struct TIssueCardValues {
    std::string RegisterId;
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomCode;
    std::string GuestName;
    TDateTime CheckIn = 0;
    TDateTime CheckOut = 0;
    bool IsCopy = false;
};

// Who asks for the card, which decides how the delay settings apply: a request's check-in moves earlier by
// DelayMinutes and its check-out later by DelayMinutes2 before anything else uses them; the test dialog's
// typed times are used as typed.
enum class TIssueCardCaller { Request, TestDialog };

enum class TIssueCardResult {
    Issued,
    // The driver reported failure, no driver is present, or the card was refused before the encoder.
    NotIssued,
};

// Why a run ended with neither result.
enum class TIssueCardEnd {
    // The client had gone before the encoder was called: nothing was done.
    ClientGone,
    // The driver raised once the card was written, its number not read back: nothing more is done, neither
    // the room's time nor the issue record is stored. The reason's text is the driver's message as it came.
    DriverRaised,
};

// What one issue-card run did.
struct TIssueCardRun {
    TResult<TIssueCardResult, TIssueCardEnd> Result = TIssueCardResult::NotIssued;
    // What the run stored, staged only: the caller finishes it once the encoder is free, before it tells
    // anyone the outcome. A copy card that entered its room before the encoder keeps that entry whatever
    // the run's end.
    TStagedWrites Writes;
};

// One issue-card run, in its steps: reads the settings once; chooses the start (the check-in, or with
// UseNativeDoorlockDb the room's stored time for a copy card and the current time less DelayMinutes
// otherwise); refuses a card that would open no door; writes the card through the context's Driver once;
// stages the room's time and, with SaveDoorlockRecord, the issue record. A card whose codes GBK would
// change, or whose end is not later than its start to the minute, is refused before anything is stored or
// written. A copy card whose room time cannot be read (store away, nothing pending) is refused rather than
// written from the current time, which would supersede the room's real card; so is one whose room time
// lies ahead of the clock by more than a negative DelayMinutes and a minute (stored while the clock was
// ahead). A new card whose start is earlier than the room's stored one is written all the same, with a
// warning in the log and on stderr. ClientGone, when given, is asked right before anything is stored and
// the encoder called; a raise of the driver ends the run there (TIssueCardEnd::DriverRaised). The caller
// holds the context's EncoderLock for the whole run, and finishes the run's writes after it.
TIssueCardRun RunIssueCard(const TRequestContext& context, const TIssueCardValues& values,
                           TIssueCardCaller caller, int64_t& CardNo,
                           const std::function<bool()>& clientGone = {});

// The room number: building, floor and room codes with nothing between them.
std::string RoomNumberOf(const TIssueCardValues& values);
