#pragma once

#include "common/DateTimeUnit.h"

#include <cstdint>
#include <string>

// One guest card as the driver is to write it. Texts are UTF-8 here; a driver converts them to what its
// encoder takes. The start and the end each hold the date and the time of day together.
struct TGuestCard {
    std::string RegisterId;
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomCode;
    std::string GuestName;
    TDateTime StartDate = 0;
    TDateTime EndDate = 0;
    bool IsCopy = false;
};

// The abstract card-encoder driver. Every operation has a base behaviour, so a descendant overrides only
// what its encoder supports and the base class stands in for a system without an encoder.
class TBaseDoorlock {
public:
    TBaseDoorlock() = default;
    TBaseDoorlock(const TBaseDoorlock&) = delete;
    TBaseDoorlock& operator=(const TBaseDoorlock&) = delete;
    virtual ~TBaseDoorlock() = default;

    virtual void ShowOptionDialog() {}
    virtual bool OpenPort() { return false; }
    virtual void Beep() {}
    virtual bool ClosePort() { return false; }
    // Sets CardNo only when it returns true.
    virtual bool IssueCard(const TGuestCard& card, int64_t& CardNo);
    virtual bool ReadCard(int64_t& CardNo);
    virtual bool EraseCard() { return false; }
};

// The current driver; set before the main window is created, cleared under the encoder lock once the window
// is gone.
extern TBaseDoorlock* Doorlock;
// The driver to call: Doorlock, or while none is set the base class, a system without an encoder (every card
// call fails and touches nothing). Call under the encoder lock, like the driver's own calls.
TBaseDoorlock& CurrentDoorlock();
