#pragma once

// The server's journal of store writes not yet committed to the store (RecordJournal.db in its data folder),
// read without ever writing it or waiting on the server that holds it.

#include "RecordReaderUnit.h"

#include <string>
#include <vector>

// A room's start time waiting in the journal ("UpdateRoom" or "AddRoom"), or one the store refused that
// still answers the room's lookups.
struct TPendingRoomTime {
    std::string RoomNo;
    std::string LastCheckInTime;
};

struct TPendingJournal {
    // Issue records in the order of the journal: those the store refused, each marked Refused, then those
    // waiting, each marked Pending.
    std::vector<TCardRecord> Records;
    // Room times in the order of the journal: the last one of a room is what the store will hold.
    std::vector<TPendingRoomTime> RoomTimes;
    // Room times the store refused that the server still gives the rooms' copies, oldest first.
    std::vector<TPendingRoomTime> RefusedRoomTimes;
};

// Nothing pending when the file does not exist (a server that keeps no journal, or one not yet started).
// Raises ERecordsError when the file is there but cannot be read.
TPendingJournal ReadPendingJournal(const std::string& fileName);
