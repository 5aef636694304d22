#pragma once

// The store and the server's journal together, as doorlock-records reports them: what the journal still
// holds is shown beside what the store has, marked pending, and a record that is in both (committed to the
// store, not yet deleted from the journal when the server stopped) is shown once, as stored.

#include "PendingJournalUnit.h"
#include "RecordReaderUnit.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct TRoomStart {
    // The store's text of the time, "" for an empty column.
    std::string LastCheckInTime;
    bool Pending = false;
    // Refused by the store; the server keeps it in its journal and gives it to the room's copies.
    bool Refused = false;
};

class TRecordsReport {
public:
    // The journal must have been read before the store's snapshot was taken, so that a write the server
    // hands from one to the other meanwhile is seen in one of them at least.
    TRecordsReport(TRecordReader& store, TPendingJournal journal);

    // Newest first.
    void ForEachCard(const TCardFilter& filter, const std::function<void(const TCardRecord&)>& visit);
    // The start the room's next copy card gets: the journal's last for the room, else a time the store
    // refused that the journal keeps for the room, else the store's; nullopt when none has the room.
    std::optional<TRoomStart> Room(const std::string& roomNo);
    // The room's cards written with that start (the new card that set it and its copies), newest first.
    std::vector<TCardRecord> CardsWithStart(const std::string& roomNo, const std::string& start);
    // Days in order within the filter's times.
    std::vector<TDayCounts> CountByDay(const TCardFilter& filter);

private:
    bool Stored(const TCardRecord& pending);

    TRecordReader& store_;
    TPendingJournal journal_;
};
