#pragma once

// The server's journal of store writes not yet committed to the store (RecordJournal.db in its data folder),
// read without ever writing it or waiting on the server that holds it.

#include "RecordReaderUnit.h"

#include <string>
#include <vector>

// A room's start time waiting in the journal ("UpdateRoom" or "AddRoom").
struct TPendingRoomTime {
    std::string RoomNo;
    std::string LastCheckInTime;
};

struct TPendingJournal {
    // Issue records in the order of the journal, each marked Pending.
    std::vector<TCardRecord> Records;
    // Room times in the order of the journal: the last one of a room is what the store will hold.
    std::vector<TPendingRoomTime> RoomTimes;
};

// Nothing pending when the file does not exist (a server that keeps no journal, or one not yet started).
// Raises ERecordsError when the file is there but cannot be read.
TPendingJournal ReadPendingJournal(const std::string& fileName);
