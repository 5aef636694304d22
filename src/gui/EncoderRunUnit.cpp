#include "gui/EncoderRunUnit.h"

#include <chrono>
#include <QCoreApplication>
#include <QEventLoop>

namespace {

// How long the windows may go without painting while the run waits.
constexpr std::chrono::milliseconds PaintInterval{10};

} // namespace

TEncoderRun::TEncoderRun(TFairLock& encoderLock) : direct_(encoderLock, std::try_to_lock) {
    if (direct_.owns_lock()) {
        return;
    }
    // The lock belongs to the thread that takes it, so the helper takes it, and gives it back, itself.
    holder_ = std::thread([this, &encoderLock] {
        std::unique_lock encoder(encoderLock);
        std::unique_lock state(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(state, [this] { return finished_; });
    });
    std::unique_lock state(mutex_);
    while (!changed_.wait_for(state, PaintInterval, [this] { return held_; })) {
        state.unlock();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        state.lock();
    }
}

TEncoderRun::~TEncoderRun() {
    if (!holder_.joinable()) {
        return;
    }
    {
        std::lock_guard state(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
    holder_.join();
}
