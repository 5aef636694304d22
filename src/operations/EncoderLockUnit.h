#pragma once

#include "common/FairLockUnit.h"

// The encoder serves one operation at a time, in the order they asked: every run that uses it (a request's
// dispatch, a test-dialog button, the authorization-card read) holds this lock for its whole run. Shutdown
// takes it too before it frees the driver, so a run that gets it afterwards finds no driver. A request
// waits for it with LockUnless, so that one still waiting when the listener stops gives up its turn and
// never reaches the encoder.
TFairLock& EncoderLock();
