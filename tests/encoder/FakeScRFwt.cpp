// A stand-in for the vendor libraries that records every call with its argument and answers what the test
// asks for. Built as libscRFwt7.so and libscRFwt8.so for the driver's tests; with FAKE_WITHOUT_READCARDID it
// lacks one entry point.
#include "encoder/scRFwt7.h"
#include "encoder/scRFwt8.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#define FAKE_EXPORT extern "C"

namespace {

struct TFakeState {
    std::mutex mutex;
    std::map<std::string, int32_t> results;
    std::string cardId = std::string("1F", 3);
    std::string calls;
    std::string callsSnapshot;
    int32_t delayMilliseconds = 0;
    int32_t rendezvous = 0;
    bool sysPasCardNull = false;
    std::string sysPasCard = "87654321";
    std::string sysPasCardAnswer;
};

TFakeState& State() {
    static TFakeState state;
    return state;
}

std::atomic<int> inCall{0};
std::atomic<int> maxInCall{0};

// Counts the calls inside the library at once; the delay widens the window in which an overlap shows.
class TCallScope {
public:
    TCallScope(const char* name, const std::string& argument) {
        const int now = ++inCall;
        int seen = maxInCall.load();
        while (now > seen && !maxInCall.compare_exchange_weak(seen, now)) {
        }
        int32_t delay = 0;
        int32_t rendezvous = 0;
        {
            std::lock_guard lock(State().mutex);
            State().calls += std::string(name) + "(" + argument + ")\n";
            const auto found = State().results.find(name);
            result_ = found != State().results.end() ? found->second : 0;
            delay = State().delayMilliseconds;
            rendezvous = State().rendezvous;
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (maxInCall.load() < rendezvous && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (delay > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }
    ~TCallScope() { --inCall; }
    TCallScope(const TCallScope&) = delete;
    TCallScope& operator=(const TCallScope&) = delete;

    int32_t Result() const { return result_; }

private:
    int32_t result_ = 0;
};

} // namespace

// Back to: every call answers 0, the card identifier is "1F", no delay, no calls recorded.
FAKE_EXPORT void Fake_Reset() {
    std::lock_guard lock(State().mutex);
    State().results.clear();
    State().cardId = std::string("1F", 3);
    State().calls.clear();
    State().delayMilliseconds = 0;
    State().rendezvous = 0;
    State().sysPasCardNull = false;
    State().sysPasCard = "87654321";
    maxInCall = 0;
}

FAKE_EXPORT void Fake_SetResult(const char* entryPoint, int32_t result) {
    std::lock_guard lock(State().mutex);
    State().results[entryPoint] = result;
}

// ReadCardID copies exactly these bytes to the start of its buffer (at most 100), NUL or not.
FAKE_EXPORT void Fake_SetCardId(const char* bytes, int32_t length) {
    std::lock_guard lock(State().mutex);
    State().cardId.assign(bytes, static_cast<size_t>(std::clamp(length, 0, 100)));
}

FAKE_EXPORT void Fake_SetDelay(int32_t milliseconds) {
    std::lock_guard lock(State().mutex);
    State().delayMilliseconds = milliseconds;
}

// What ReadSysPasCard answers: these bytes, or a null pointer when text is null.
FAKE_EXPORT void Fake_SetSysPasCard(const char* text) {
    std::lock_guard lock(State().mutex);
    State().sysPasCardNull = text == nullptr;
    State().sysPasCard = text != nullptr ? text : "";
}

// Each call waits inside until this many calls have been inside at once (at most 5 seconds), so calls that
// are not kept apart are seen to overlap every time.
FAKE_EXPORT void Fake_SetRendezvous(int32_t calls) {
    std::lock_guard lock(State().mutex);
    State().rendezvous = calls;
}

// One line per call: the entry point and its argument in parentheses. Valid until the next Fake_Calls.
FAKE_EXPORT const char* Fake_Calls() {
    std::lock_guard lock(State().mutex);
    State().callsSnapshot = State().calls;
    return State().callsSnapshot.c_str();
}

// The most calls that were inside the library at the same time since the last reset.
FAKE_EXPORT int32_t Fake_MaxConcurrency() {
    return maxInCall.load();
}

int32_t SCRFWT_STDCALL OPEN_COM(int32_t port) {
    return TCallScope("OPEN_COM", std::to_string(port)).Result();
}

int32_t SCRFWT_STDCALL CLOSE_COM(void) {
    return TCallScope("CLOSE_COM", "").Result();
}

int32_t SCRFWT_STDCALL myRFGuestCard(const char* guestCardData) {
    return TCallScope("myRFGuestCard", guestCardData).Result();
}

#ifndef FAKE_WITHOUT_READCARDID
int32_t SCRFWT_STDCALL ReadCardID(char* buffer) {
    // Every byte of the 100 is read, so a shorter buffer shows under the address sanitizer.
    const bool fresh = std::all_of(buffer, buffer + 100, [](char c) { return c == '\0'; });
    const TCallScope scope("ReadCardID", fresh ? "fresh" : "used");
    // Written on failure too: whatever the buffer holds then must not be read.
    std::lock_guard lock(State().mutex);
    std::memcpy(buffer, State().cardId.data(), State().cardId.size());
    return scope.Result();
}
#endif

int32_t SCRFWT_STDCALL WriteCardXX(const char* hotelId) {
    return TCallScope("WriteCardXX", hotelId).Result();
}

const char* SCRFWT_STDCALL ReadSysPasCard(int32_t index) {
    const TCallScope scope("ReadSysPasCard", std::to_string(index));
    std::lock_guard lock(State().mutex);
    if (State().sysPasCardNull) {
        return nullptr;
    }
    // Kept until the next call, as the library keeps its answer.
    State().sysPasCardAnswer = State().sysPasCard;
    return State().sysPasCardAnswer.c_str();
}
