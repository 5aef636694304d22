#pragma once

#include "records/LogFileUnit.h"

class TBaseDoorlock;
class TClock;
class TDoorlockRecordManager;
class TFairLock;
class TSysOption;

// What a request or a test dialog's card run uses, given once by whoever makes the server or the window:
// the code below never reaches for a process-wide object, so a test builds one of these instead of setting
// any. Every member outlives each run that is given the context.
struct TRequestContext {
    // Read as each run begins, so that a change saved meanwhile applies to the next run.
    const TSysOption& Settings;
    TLog Log;
    // None: a card's record writes, and the wait for them, are left out.
    TDoorlockRecordManager* Records = nullptr;
    // The base class stands in for a system without an encoder.
    TBaseDoorlock& Driver;
    // Held by every run that uses Driver, for its whole run.
    TFairLock& EncoderLock;
    const TClock& Clock;
};
