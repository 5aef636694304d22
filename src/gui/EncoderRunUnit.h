#pragma once

#include "operations/EncoderLockUnit.h"

#include <condition_variable>
#include <mutex>
#include <thread>

// Holds the encoder lock it is given for one encoder run of a form's button, from construction to
// destruction, on the user-interface thread. When a request holds the encoder, the constructor waits its
// turn: a helper thread queues for the lock and holds it on the form's behalf, while the windows go on
// painting and the operator's input waits until the run is over.
class TEncoderRun {
public:
    explicit TEncoderRun(TFairLock& encoderLock);
    ~TEncoderRun();
    TEncoderRun(const TEncoderRun&) = delete;
    TEncoderRun& operator=(const TEncoderRun&) = delete;

private:
    std::unique_lock<TFairLock> direct_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool finished_ = false;
    std::thread holder_;
};
