#include "encoder/BaseDoorlockUnit.h"

TBaseDoorlock* Doorlock = nullptr;

TBaseDoorlock& CurrentDoorlock() {
    static TBaseDoorlock noEncoder; // holds no state: every call of the base class does nothing
    return Doorlock != nullptr ? *Doorlock : noEncoder;
}

bool TBaseDoorlock::IssueCard(const TGuestCard&, int64_t&) {
    return false;
}

bool TBaseDoorlock::ReadCard(int64_t&) {
    return false;
}
