#include "common/WakeSignal.h"
#include "common/Win32Support_win.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>

namespace {

// A count of posts not yet taken (below 0: that many threads asleep) before a semaphore of the system, so a
// Post meets the kernel only when somebody sleeps.
struct TSignalState {
    std::atomic<long> count{0};
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
};

static_assert(sizeof(TSignalState) <= 32 && alignof(TSignalState) <= 8);

TSignalState& State(unsigned char* storage) {
    return *std::launder(reinterpret_cast<TSignalState*>(storage));
}

} // namespace

TWakeSignal::TWakeSignal() {
    new (semaphore_) TSignalState();
}

TWakeSignal::~TWakeSignal() {
    TSignalState& state = State(semaphore_);
    CloseHandle(state.semaphore);
    state.~TSignalState();
}

void TWakeSignal::Post() {
    TSignalState& state = State(semaphore_);
    if (state.count.fetch_add(1, std::memory_order_release) < 0) {
        ReleaseSemaphore(state.semaphore, 1, nullptr);
    }
}

void TWakeSignal::Wait() {
    TSignalState& state = State(semaphore_);
    if (state.count.fetch_sub(1, std::memory_order_acquire) > 0) {
        return;
    }
    WaitForSingleObject(state.semaphore, INFINITE);
}

bool TWakeSignal::WaitUntil(std::chrono::steady_clock::time_point until) {
    if (until == std::chrono::steady_clock::time_point::max()) {
        Wait();
        return true;
    }
    TSignalState& state = State(semaphore_);
    if (state.count.fetch_sub(1, std::memory_order_acquire) > 0) {
        return true;
    }
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const DWORD wait =
            left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
        if (WaitForSingleObject(state.semaphore, wait) == WAIT_OBJECT_0) {
            return true;
        }
        if (std::chrono::steady_clock::now() < until) {
            continue; // the system's wait may end a tick before the deadline
        }
        // Given up: our place among the sleepers is taken back, unless a Post has already counted on it, in
        // which case its release is ours to take.
        long count = state.count.load(std::memory_order_relaxed);
        while (count < 0) {
            if (state.count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
                return false;
            }
        }
        WaitForSingleObject(state.semaphore, INFINITE);
        return true;
    }
}
