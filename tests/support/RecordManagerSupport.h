#pragma once

#include "records/DoorlockRecordManagerUnit.h"

#include <string>

// The room's time as a new card's lookup finds it: the time when it found one, else 0.
inline TDateTime LookedUpTime(TDoorlockRecordManager& manager, const std::string& room) {
    const TRoomTimeLookup found = manager.LookUpLastCheckInTime(room);
    return found.State == TRoomTimeLookup::TState::Found ? found.Time : 0;
}
