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
#include <tuple>
#include <utility>
#include <vector>

std::string RoomNumberOf(const TIssueCardValues& values) {
    return values.BuildingCode + values.FloorCode + values.RoomCode;
}

namespace {

// The settings one run follows, read once as it begins.
struct TIssueCardSettings {
    bool UseRoomTimes = false;
    bool SaveRecord = false;
    int DelayMinutes = 0;
    int DelayMinutes2 = 0;
};

TIssueCardSettings ReadSettings(const TSysOption& settings) {
    return {settings.UseNativeDoorlockDb.Get(), settings.SaveDoorlockRecord.Get(),
            settings.DelayMinutes.Get(), settings.DelayMinutes2.Get()};
}

// The check-in the card starts from when the stored room times are not used, and the check-out it ends at:
// the issue record keeps both as they are here.
TIssueCardValues TimesOfTheRun(const TIssueCardValues& values, TIssueCardCaller caller,
                               const TIssueCardSettings& settings) {
    TIssueCardValues run = values;
    if (caller == TIssueCardCaller::Request) {
        run.CheckIn = IncMinutes(values.CheckIn, -settings.DelayMinutes);
        run.CheckOut = IncMinutes(values.CheckOut, settings.DelayMinutes2);
    }
    return run;
}

std::string TimeText(TDateTime time) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", time);
}

// The encoder takes the codes in GBK, so a code GBK cannot carry as given would make a card for another
// room, or for none: done when every code goes as given, else the refusal naming the code and the character.
TOutcome CodesTheEncoderGets(const TIssueCardValues& values) {
    const std::pair<const char*, const std::string*> codes[] = {
        {"楼号", &values.BuildingCode}, {"楼层", &values.FloorCode}, {"房号", &values.RoomCode}};
    for (const auto& [name, code] : codes) {
        if (const std::optional<char32_t> character = FirstCharacterGbkChanges(*code)) {
            static constexpr char Hex[] = "0123456789ABCDEF";
            std::string digits;
            for (char32_t rest = *character; rest != 0 || digits.size() < 4; rest >>= 4) {
                digits.insert(digits.begin(), Hex[rest & 0xF]);
            }
            return Failure(std::string(name) + "中的字符U+" + digits + "无法原样写入门锁卡，拒绝发卡");
        }
    }
    return {};
}

// A new card stores the moment of issue less DelayMinutes, so only a negative DelayMinutes puts a room's
// start ahead of the clock; a minute more, since a card holds its times to the minute. A later start was
// stored while the clock was ahead: a card from it would open nothing.
TDateTime LatestCopyStart(TDateTime now, int delayMinutes) {
    return IncMinutes(now, std::max(0, -delayMinutes) + 1);
}

// The store keeps times to the millisecond.
constexpr TDateTime StoredTimeResolution = 1.0 / 86400000;

// The card's start as the run chose it, or why no card is written.
struct TStartChoice {
    enum class TOutcome { Chosen, Refused, ClientGone };
    TOutcome Outcome = TOutcome::Chosen;
    // The card's start; for a refused copy card the start its issue record keeps (0 when none was read).
    TDateTime Start = 0;
    // A copy card for a room with no stored time: the room is entered with the start before the encoder.
    bool EnterRoom = false;
    // A new card: the room's stored start, which the new one should not go back behind.
    std::optional<TDateTime> StoredStart;
};

// A copy card refused for its room's time; the refusal is said only while the client still waits.
TStartChoice RefuseCopy(TDateTime recordStart, const std::function<bool()>& clientGone,
                        const std::function<void()>& say) {
    TStartChoice choice;
    if (clientGone && clientGone()) {
        choice.Outcome = TStartChoice::TOutcome::ClientGone;
        return choice;
    }
    say();
    choice.Outcome = TStartChoice::TOutcome::Refused;
    choice.Start = recordStart;
    return choice;
}

TStartChoice ChooseStart(const TRequestContext& context, const TIssueCardValues& values,
                         const std::string& roomNo, const TIssueCardSettings& settings,
                         const std::function<bool()>& clientGone) {
    TDoorlockRecordManager* const store = context.Records;
    TStartChoice choice;
    if (!settings.UseRoomTimes) {
        choice.Start = values.CheckIn;
        return choice;
    }
    if (values.IsCopy && store != nullptr) {
        const TRoomTimeLookup found =
            store->LookUpLastCheckInTime(roomNo, TDoorlockRecordManager::TLookupRetry::AtOnce);
        if (found.State == TRoomTimeLookup::TState::Unknown) {
            return RefuseCopy(0, clientGone, [&] {
                context.Log.Write("无法读取房间" + EscapeForLog(roomNo) +
                                  "的入住时间，未制作复制卡: " + found.Reason);
            });
        }
        const TDateTime now = context.Clock.Now();
        if (found.State == TRoomTimeLookup::TState::Found &&
            found.Time > LatestCopyStart(now, settings.DelayMinutes)) {
            return RefuseCopy(found.Time, clientGone, [&] {
                context.Log.WriteAndReport("房间" + EscapeForLog(roomNo) + "已存的开始时间" +
                                           TimeText(found.Time) + "晚于当前时间" + TimeText(now) +
                                           "，未制作复制卡，请检查系统时钟");
            });
        }
        choice.Start = found.Time;
        choice.EnterRoom = found.State == TRoomTimeLookup::TState::NoTime;
    }
    if (choice.Start == 0) {
        choice.Start = IncMinutes(context.Clock.Now(), -settings.DelayMinutes);
    }
    if (!values.IsCopy && store != nullptr) {
        // Only for a warning: a store that cannot say holds up no new card.
        const TRoomTimeLookup found = store->LookUpLastCheckInTime(roomNo);
        if (found.State == TRoomTimeLookup::TState::Found) {
            choice.StoredStart = found.Time;
        }
    }
    return choice;
}

TGuestCard GuestCardOf(const TIssueCardValues& values, TDateTime start) {
    return {values.RegisterId, values.BuildingCode, values.FloorCode,
            values.RoomCode,   values.GuestName,    start,
            values.CheckOut,   values.IsCopy};
}

// A time as the card holds it: to the minute, in the fields the encoder gets.
std::tuple<int, int, int, int, int> ToTheMinute(TDateTime time) {
    const TDateTimeFields f = DecodeDateTime(time);
    return {f.Year, f.Month, f.Day, f.Hour, f.Minute};
}

// A card whose end is not later than its start, as the encoder would write them, opens no door: done when it
// opens one, else the refusal naming both times.
TOutcome CardOpensADoor(const TGuestCard& card, const std::string& roomNo) {
    if (ToTheMinute(card.EndDate) > ToTheMinute(card.StartDate)) {
        return {};
    }
    return Failure("房间" + EscapeForLog(roomNo) + "的卡结束时间" +
                   FormatDateTime("yyyy-mm-dd hh:nn", card.EndDate) + "不晚于开始时间" +
                   FormatDateTime("yyyy-mm-dd hh:nn", card.StartDate) + "，这张卡打不开门，拒绝发卡");
}

// The driver's result; or, when it raised (the card written, its number unreadable), the driver's message.
TResult<bool> WriteCard(TBaseDoorlock& doorlock, const TGuestCard& card, int64_t& CardNo) {
    try {
        return doorlock.IssueCard(card, CardNo);
    } catch (const std::exception& error) {
        return Failure(error.what());
    }
}

// A copy card for a room with no stored time enters the room before the encoder is called, whatever the
// encoder then does; staged like every other write, so lookups find it at once.
void StageRoomEntry(TStagedWrites& writes, TDoorlockRecordManager& store, const std::string& roomNo,
                    TDateTime start) {
    writes.Stage(store, {TJournalEntry::Room(TJournalEntry::TKind::AddRoom, roomNo, start)});
}

// After the encoder (or a copy card refused before it): a new card's start becomes the room's time when the
// card was written, or the room's next copy card would supersede it; the issue record keeps the card's
// number, "0" when none was read, and the time taken now.
void StageCardRecords(TStagedWrites& writes, TDoorlockRecordManager& store, const TClock& clock,
                      const TIssueCardValues& values, const std::string& roomNo,
                      const TIssueCardSettings& settings, TDateTime start, bool issued, int64_t CardNo) {
    std::vector<TJournalEntry> entries;
    if (issued && settings.UseRoomTimes && !values.IsCopy) {
        entries.push_back(TJournalEntry::Room(TJournalEntry::TKind::UpdateRoom, roomNo, start));
    }
    if (settings.SaveRecord) {
        const std::string cardNo = std::to_string(CardNo);
        entries.push_back(
            TJournalEntry::IssueCard({values.RegisterId, cardNo, roomNo, 1, start, values.CheckIn,
                                      values.CheckOut, values.IsCopy, values.GuestName, clock.Now()}));
    }
    writes.Stage(store, std::move(entries));
}

} // namespace

TIssueCardRun RunIssueCard(const TRequestContext& context, const TIssueCardValues& given,
                           TIssueCardCaller caller, int64_t& CardNo,
                           const std::function<bool()>& clientGone) {
    TIssueCardRun run;
    // Before anything else: such a card touches neither the store nor the encoder.
    if (const TOutcome codes = CodesTheEncoderGets(given); !codes) {
        context.Log.Write(codes.Why());
        return run;
    }
    const TIssueCardSettings settings = ReadSettings(context.Settings);
    const TIssueCardValues values = TimesOfTheRun(given, caller, settings);
    const std::string roomNo = RoomNumberOf(values);
    TDoorlockRecordManager* const store = context.Records;

    const TStartChoice choice = ChooseStart(context, values, roomNo, settings, clientGone);
    switch (choice.Outcome) {
    case TStartChoice::TOutcome::ClientGone:
        run.Result = Failure("", TIssueCardEnd::ClientGone);
        return run;
    case TStartChoice::TOutcome::Refused:
        if (store != nullptr) {
            StageCardRecords(run.Writes, *store, context.Clock, values, roomNo, settings, choice.Start, false,
                             0);
        }
        return run;
    case TStartChoice::TOutcome::Chosen:
        break;
    }

    const TGuestCard card = GuestCardOf(values, choice.Start);
    // Nothing is stored for it either: no card was tried, and the room's time stays the one of its last card.
    if (const TOutcome opens = CardOpensADoor(card, roomNo); !opens) {
        context.Log.WriteAndReport(opens.Why());
        return run;
    }
    if (clientGone && clientGone()) {
        run.Result = Failure("", TIssueCardEnd::ClientGone);
        return run;
    }
    if (choice.StoredStart && choice.Start < *choice.StoredStart - StoredTimeResolution) {
        context.Log.WriteAndReport("房间" + EscapeForLog(roomNo) + "新卡的开始时间" + TimeText(choice.Start) +
                                   "早于该房间已存的开始时间" + TimeText(*choice.StoredStart) +
                                   "，请检查系统时钟");
    }
    if (choice.EnterRoom) {
        StageRoomEntry(run.Writes, *store, roomNo, choice.Start);
    }

    const TResult<bool> written = WriteCard(context.Driver, card, CardNo);
    if (!written) {
        // The run ends at the driver like a conversion failure: the caller tells whoever waits.
        run.Result = Failure(written.Why(), TIssueCardEnd::DriverRaised);
        return run;
    }

    if (store != nullptr) {
        StageCardRecords(run.Writes, *store, context.Clock, values, roomNo, settings, choice.Start,
                         written.Value(), CardNo);
    }
    run.Result = written.Value() ? TIssueCardResult::Issued : TIssueCardResult::NotIssued;
    return run;
}
