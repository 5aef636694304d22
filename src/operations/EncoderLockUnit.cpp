/*
 * Hands every caller the same lock, built on first use.
 */
#include "operations/EncoderLockUnit.h"

TFairLock& EncoderLock() {
    static TFairLock lock;
    return lock;
}
