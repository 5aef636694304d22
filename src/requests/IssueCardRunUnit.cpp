#include "requests/IssueCardRunUnit.h"

#include "common/ClockUnit.h"
#include "common/TextUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"

#include <optional>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number with optional sign, fraction and exponent, blanks around it allowed; its value only
// matters as zero or not, so the digits are never converted and no size overflows.
std::optional<bool> ReadDecimalIsNonZero(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    bool digits = false;
    bool nonZero = false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        digits = true;
        nonZero = nonZero || text[i] != '0';
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i) {
            digits = true;
            nonZero = nonZero || text[i] != '0';
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (i >= text.size() || !IsDigit(text[i])) {
            return std::nullopt;
        }
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
        }
    }
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return nonZero;
}

} // namespace

bool ReadCopyFlag(std::string_view text) {
    if (const std::optional<bool> number = ReadDecimalIsNonZero(text)) {
        return *number;
    }
    return EqualsIgnoringAsciiCase(text, "true");
}

std::string RoomNumberOf(const TIssueCardValues& values) {
    return values.BuildingCode + values.FloorCode + values.RoomCode;
}

bool RunIssueCard(const TIssueCardValues& values, int64_t& CardNo) {
    const std::string roomNo = RoomNumberOf(values);
    const bool useRoomTimes = SysOption != nullptr && SysOption->UseNativeDoorlockDb.Get();
    const bool saveRecord = SysOption != nullptr && SysOption->SaveDoorlockRecord.Get();
    const int delayMinutes = SysOption != nullptr ? SysOption->DelayMinutes.Get() : 0;
    TDoorlockRecordManager* const store = DoorlockRecordManager;

    TDateTime start = values.CheckIn;
    if (useRoomTimes) {
        start = 0;
        if (values.IsCopy && store != nullptr) {
            start = store->GetLastCheckInTime(roomNo);
        }
        if (start == 0) {
            start = IncMinutes(Clock().Now(), -delayMinutes);
            // A copy card for a room with no stored time enters the room before the encoder is called.
            if (values.IsCopy && store != nullptr) {
                store->AddRoom(roomNo, start);
            }
        }
    }

    bool issued = false;
    if (Doorlock != nullptr) {
        issued = Doorlock->IssueCard(values.RegisterId, values.BuildingCode, values.FloorCode,
                                     values.RoomCode, values.GuestName, start, start, values.CheckOut,
                                     values.CheckOut, values.IsCopy, CardNo);
    }
    const TDateTime operatingTime = Clock().Now();

    if (issued && useRoomTimes && !values.IsCopy && store != nullptr) {
        store->UpdateLastCheckInTime(roomNo, start);
    }
    if (saveRecord && store != nullptr) {
        store->AddIssueCardRecord(values.RegisterId, std::to_string(CardNo), roomNo, 1, start, values.CheckIn,
                                  values.CheckOut, values.IsCopy, values.GuestName, operatingTime);
    }
    return issued;
}
