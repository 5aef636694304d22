#pragma once

#include <mutex>
#include <utility>

// A value read by connection threads while the main thread replaces it: every read yields
// the old or the new value whole.
template <typename T> class TSharedValue {
public:
    TSharedValue() = default;
    explicit TSharedValue(T value) : value_(std::move(value)) {}
    TSharedValue(const TSharedValue&) = delete;
    TSharedValue& operator=(const TSharedValue&) = delete;

    T Get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void Set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};
