#include "common/WakeSignal.h"

#include <cerrno>
#include <ctime>
#include <semaphore.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

static_assert(sizeof(sem_t) <= 32 && alignof(sem_t) <= 8);

namespace {

sem_t* Semaphore(unsigned char* storage) {
    return reinterpret_cast<sem_t*>(storage);
}

} // namespace

TWakeSignal::TWakeSignal() {
    sem_init(Semaphore(semaphore_), 0, 0);
}

TWakeSignal::~TWakeSignal() {
    sem_destroy(Semaphore(semaphore_));
}

void TWakeSignal::Post() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(semaphore_);
#endif
    sem_post(Semaphore(semaphore_));
}

void TWakeSignal::Wait() {
    while (sem_wait(Semaphore(semaphore_)) != 0 && errno == EINTR) {
    }
}

bool TWakeSignal::WaitUntil(std::chrono::steady_clock::time_point until) {
    if (until == std::chrono::steady_clock::time_point::max()) {
        Wait();
        return true;
    }
    // steady_clock is CLOCK_MONOTONIC here; a deadline given in it is not moved by a change of the wall
    // clock.
    const auto sinceEpoch = until.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(seconds.count());
    deadline.tv_nsec = static_cast<long>(std::chrono::nanoseconds(sinceEpoch - seconds).count());
    for (;;) {
        if (sem_clockwait(Semaphore(semaphore_), CLOCK_MONOTONIC, &deadline) == 0) {
#if defined(__SANITIZE_THREAD__)
            // The thread sanitizer sees sem_post but not sem_clockwait: what the poster did before it is
            // seen here.
            __tsan_acquire(semaphore_);
#endif
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}
