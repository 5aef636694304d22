#include "operations/IssueCardRunUnit.h"

#include "common/ClockUnit.h"
#include "common/TextUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace {

// A new card stores the moment of issue less DelayMinutes, so only a negative DelayMinutes puts a room's
// start ahead of the clock; a minute more, since a card holds its times to the minute. A later start was
// stored while the clock was ahead: a card from it would open nothing.
TDateTime LatestCopyStart(TDateTime now, int delayMinutes) {
    return IncMinutes(now, std::max(0, -delayMinutes) + 1);
}

// The store keeps times to the millisecond.
constexpr TDateTime StoredTimeResolution = 1.0 / 86400000;

std::string TimeText(TDateTime time) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", time);
}

} // namespace

std::string RoomNumberOf(const TIssueCardValues& values) {
    return values.BuildingCode + values.FloorCode + values.RoomCode;
}

namespace {

// The encoder takes the codes in GBK, so a code GBK cannot carry as given would make a card for another
// room, or for none: the reason to refuse the card, naming the code and the character.
std::optional<std::string> CodeTheEncoderWouldNotGet(const TIssueCardValues& values) {
    const std::pair<const char*, const std::string*> codes[] = {
        {"楼号", &values.BuildingCode}, {"楼层", &values.FloorCode}, {"房号", &values.RoomCode}};
    for (const auto& [name, code] : codes) {
        if (const std::optional<char32_t> character = FirstCharacterGbkChanges(*code)) {
            static constexpr char Hex[] = "0123456789ABCDEF";
            std::string digits;
            for (char32_t rest = *character; rest != 0 || digits.size() < 4; rest >>= 4) {
                digits.insert(digits.begin(), Hex[rest & 0xF]);
            }
            return std::string(name) + "中的字符U+" + digits + "无法原样写入门锁卡，拒绝发卡";
        }
    }
    return std::nullopt;
}

} // namespace

TIssueCardRun RunIssueCard(const TIssueCardValues& values, int64_t& CardNo,
                           const std::function<bool()>& ClientGone) {
    TIssueCardRun run;
    // Before anything else: such a card touches neither the store nor the encoder.
    if (const std::optional<std::string> refusal = CodeTheEncoderWouldNotGet(values)) {
        Log(*refusal);
        return run;
    }
    const std::string roomNo = RoomNumberOf(values);
    const TSysOption& settings = CurrentSysOption();
    const bool useRoomTimes = settings.UseNativeDoorlockDb.Get();
    const bool saveRecord = settings.SaveDoorlockRecord.Get();
    const int delayMinutes = settings.DelayMinutes.Get();
    TDoorlockRecordManager* const store = DoorlockRecordManager;

    const auto issueRecord = [&](const std::string& cardNo, TDateTime start) {
        return TJournalEntry::IssueCard({values.RegisterId, cardNo, roomNo, 1, start, values.CheckIn,
                                         values.CheckOut, values.IsCopy, values.GuestName, Clock().Now()});
    };

    const auto storeWrites = [&](std::vector<TJournalEntry> entries, bool roomIsNew = false) {
        run.Writes.Stage(*store, std::move(entries), roomIsNew);
    };

    TDateTime start = values.CheckIn;
    bool enterRoom = false;
    // For a new card: the room's stored start, which the new one should not go back behind, and whether
    // the store holds none, so that the room is named new as it is journaled.
    std::optional<TDateTime> storedStart;
    bool roomIsNew = false;
    if (useRoomTimes) {
        start = 0;
        if (values.IsCopy && store != nullptr) {
            const TRoomTimeLookup found =
                store->LookUpLastCheckInTime(roomNo, TDoorlockRecordManager::TLookupRetry::AtOnce);
            if (found.State == TRoomTimeLookup::TState::Unknown) {
                if (ClientGone && ClientGone()) {
                    run.Result = TIssueCardResult::ClientGone;
                    return run;
                }
                Log("无法读取房间" + EscapeForLog(roomNo) + "的入住时间，未制作复制卡: " + found.Reason);
                if (saveRecord) {
                    storeWrites({issueRecord("0", 0)});
                }
                return run;
            }
            const TDateTime now = Clock().Now();
            if (found.State == TRoomTimeLookup::TState::Found &&
                found.Time > LatestCopyStart(now, delayMinutes)) {
                if (ClientGone && ClientGone()) {
                    run.Result = TIssueCardResult::ClientGone;
                    return run;
                }
                LogAndReport("房间" + EscapeForLog(roomNo) + "已存的开始时间" + TimeText(found.Time) +
                             "晚于当前时间" + TimeText(now) + "，未制作复制卡，请检查系统时钟");
                if (saveRecord) {
                    storeWrites({issueRecord("0", found.Time)});
                }
                return run;
            }
            start = found.Time;
            // A copy card for a room with no stored time enters the room before the encoder is called.
            enterRoom = found.State == TRoomTimeLookup::TState::NoTime;
        }
        if (start == 0) {
            start = IncMinutes(Clock().Now(), -delayMinutes);
        }
        if (!values.IsCopy && store != nullptr) {
            // Only for a warning and the log: a store that cannot say holds up no new card.
            const TRoomTimeLookup found = store->LookUpLastCheckInTime(roomNo);
            if (found.State == TRoomTimeLookup::TState::Found) {
                storedStart = found.Time;
            }
            roomIsNew = found.State == TRoomTimeLookup::TState::NoTime;
        }
    }

    if (ClientGone && ClientGone()) {
        run.Result = TIssueCardResult::ClientGone;
        return run;
    }
    if (storedStart && start < *storedStart - StoredTimeResolution) {
        LogAndReport("房间" + EscapeForLog(roomNo) + "新卡的开始时间" + TimeText(start) +
                     "早于该房间已存的开始时间" + TimeText(*storedStart) + "，请检查系统时钟");
    }
    if (enterRoom) {
        store->Write({TJournalEntry::Room(TJournalEntry::TKind::AddRoom, roomNo, start)}, true);
    }

    bool issued = false;
    std::exception_ptr failure;
    try {
        issued = CurrentDoorlock().IssueCard(values.RegisterId, values.BuildingCode, values.FloorCode,
                                             values.RoomCode, values.GuestName, start, start, values.CheckOut,
                                             values.CheckOut, values.IsCopy, CardNo);
    } catch (...) {
        failure = std::current_exception();
    }

    if (store != nullptr) {
        std::vector<TJournalEntry> entries;
        // A driver that raised did so after writing the card, which is valid on the encoder: the room's
        // time must follow it, or the room's next copy card would supersede it.
        if ((issued || failure) && useRoomTimes && !values.IsCopy) {
            entries.push_back(TJournalEntry::Room(TJournalEntry::TKind::UpdateRoom, roomNo, start));
        }
        if (saveRecord) {
            entries.push_back(issueRecord(failure ? "0" : std::to_string(CardNo), start));
        }
        storeWrites(std::move(entries), roomIsNew);
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            run.DriverError = error.what();
        } catch (...) {
            run.DriverError = "未知异常";
        }
        return run;
    }
    run.Result = issued ? TIssueCardResult::Issued : TIssueCardResult::NotIssued;
    return run;
}
