/*
 * Merges the server's journal with the store into one view of cards, room starts and daily counts.
 * Cards from both sides are walked newest first, and a journal record that equals a stored one
 * gives way to it. Room starts are looked up in the journal before the store's answer is used,
 * while daily counts start from the store's totals and add the journal records it lacks.
 */
#include "RecordsReportUnit.h"

#include "records/SqliteDoorlockStoreUnit.h"

#include <algorithm>
#include <map>

namespace {

// The second after the one a stored time falls in, as a bound for TCardFilter::Before.
std::optional<std::string> NextSecond(const std::string& storeTime) {
    // Dates count in days, so 1.0 / 86400 is one second. The first 19 characters leave out the
    // milliseconds: "2024-03-01 10:15:30.250" gives "2024-03-01 10:15:31".
    try {
        return FormatDateTime("yyyy-mm-dd hh:nn:ss",
                              StoreTextToDateTime(storeTime.substr(0, 19)) + 1.0 / 86400);
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

} // namespace

// Holds a reference to the store, which must outlive the report, but its own copy of the journal.
TRecordsReport::TRecordsReport(TRecordReader& store, TPendingJournal journal)
    : store_(store), journal_(std::move(journal)) {}

void TRecordsReport::ForEachCard(const TCardFilter& filter,
                                 const std::function<void(const TCardRecord&)>& visit) {
    std::vector<TCardRecord> pending;
    // Walked backwards so that the stable sort below leaves the later of two equal times in front.
    for (auto record = journal_.Records.rbegin(); record != journal_.Records.rend(); ++record) {
        if (filter.Matches(*record)) {
            pending.push_back(*record);
        }
    }
    // Newest first; of two at the same moment, the later in the journal first, as the store orders them.
    std::stable_sort(pending.begin(), pending.end(), [](const TCardRecord& a, const TCardRecord& b) {
        return a.OpratingTime > b.OpratingTime;
    });
    std::vector<bool> shown(pending.size(), false);
    size_t next = 0;
    store_.ForEachCard(filter, [&](const TCardRecord& stored) {
        // Journal records newer than this row go out before it. With 10:05 and 10:00 pending and
        // 10:02 stored, 10:05 is visited, then 10:02, and 10:00 waits.
        for (; next < pending.size() && pending[next].OpratingTime > stored.OpratingTime; ++next) {
            if (!shown[next]) {
                shown[next] = true;
                visit(pending[next]);
            }
        }
        // Records of the same moment are held back until the stored rows of that moment have been
        // compared. One row cancels at most one journal record, hence the break.
        for (size_t i = next; i < pending.size() && pending[i].OpratingTime == stored.OpratingTime; ++i) {
            if (!shown[i] && pending[i].SameRecord(stored)) {
                shown[i] = true;
                break;
            }
        }
        visit(stored);
        return true;
    });
    // What is left had no equal in the store and no older stored row to push it out, as when the
    // store returns nothing.
    for (size_t i = 0; i < pending.size(); ++i) {
        if (!shown[i]) {
            visit(pending[i]);
        }
    }
}

std::optional<TRoomStart> TRecordsReport::Room(const std::string& roomNo) {
    const std::optional<std::string> stored = store_.RoomTime(roomNo);
    for (auto room = journal_.RoomTimes.rbegin(); room != journal_.RoomTimes.rend(); ++room) {
        // The last entry for the room wins. A room without a row in the store has no value to
        // equal, so its time counts as pending.
        if (room->RoomNo == roomNo) {
            // The same time in the store: committed there, only not yet cleared from the journal.
            return TRoomStart{room->LastCheckInTime, room->LastCheckInTime != stored};
        }
    }
    for (auto room = journal_.RefusedRoomTimes.rbegin(); room != journal_.RefusedRoomTimes.rend(); ++room) {
        if (room->RoomNo == roomNo) {
            return TRoomStart{room->LastCheckInTime, false, true};
        }
    }
    if (stored) {
        return TRoomStart{*stored, false};
    }
    return std::nullopt;
}

std::vector<TCardRecord> TRecordsReport::CardsWithStart(const std::string& roomNo, const std::string& start) {
    TCardFilter filter;
    filter.RoomNo = roomNo;
    std::vector<TCardRecord> cards;
    ForEachCard(filter, [&](const TCardRecord& record) {
        if (record.LastCheckInTime == start) {
            cards.push_back(record);
        }
    });
    return cards;
}

// Narrows the search to the room and the second of issue, then compares whole records. If the time
// does not read, all the room's cards are searched.
bool TRecordsReport::Stored(const TCardRecord& pending) {
    TCardFilter filter;
    filter.RoomNo = pending.RoomNo;
    if (const std::optional<std::string> before = NextSecond(pending.OpratingTime)) {
        filter.From = pending.OpratingTime.substr(0, 19);
        filter.Before = before;
    }
    bool found = false;
    store_.ForEachCard(filter, [&](const TCardRecord& stored) {
        found = stored.SameRecord(pending);
        return !found;
    });
    return found;
}

std::vector<TDayCounts> TRecordsReport::CountByDay(const TCardFilter& filter) {
    TCardFilter times;
    times.From = filter.From;
    times.Before = filter.Before;
    std::map<std::string, TDayCounts> days;
    for (const TDayCounts& day : store_.CountByDay(times)) {
        days[day.Day] = day;
    }
    for (const TCardRecord& record : journal_.Records) {
        // The store's totals already include a record that it holds, so adding it again would
        // count it twice.
        if (!times.Matches(record) || Stored(record)) {
            continue;
        }
        TDayCounts& day = days[record.OpratingTime.substr(0, 10)];
        day.Day = record.OpratingTime.substr(0, 10);
        ++day.Cards;
        ++(record.IsCopy ? day.Copies : day.New);
        day.Failed += record.Failed() ? 1 : 0;
        day.Pending += record.Pending ? 1 : 0;
    }
    std::vector<TDayCounts> result;
    // The map sorts by "yyyy-mm-dd" text, which is also the order of the days.
    for (auto& [name, day] : days) {
        result.push_back(day);
    }
    return result;
}
