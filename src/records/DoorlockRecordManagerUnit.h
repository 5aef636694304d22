#pragma once

#include "records/DoorlockStoreUnit.h"
#include "records/JournalKeeperUnit.h"
#include "records/RecordJournalUnit.h"
#include "records/RecordWriterUnit.h"
#include "records/RoomTimeReaderUnit.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The door-lock record store: room check-in times and issue records.
//
// Write is durable before it returns, Stage once WaitUntilJournaled has returned: each write is appended to
// the record journal (RecordJournal.db beside the store's file, looked after by TJournalKeeper), and one
// writer thread (TRecordWriter) hands the journal's entries to the database in order and removes them once
// committed. A store that is slow, locked or down therefore never holds up a caller; its entries wait in the
// journal, across restarts too, and reach the database once it is back. A lookup reads the journal's newest
// time for the room first, then the database through a connection of its own (TRoomTimeReader). Failures
// are logged and never reach the caller.
class TDoorlockRecordManager {
public:
    // Client.mdb (SQLite) at FileName; what goes wrong is said in log.
    TDoorlockRecordManager(std::string fileName, TLog log);
    // Another engine, e.g. a server database shared by several front desks.
    TDoorlockRecordManager(std::string fileName, std::unique_ptr<TDoorlockStore> store, TLog log);
    // Gives the writer up to TRecordWriter::ShutdownWait to hand on what is pending; the rest stays in the
    // journal.
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // The start-up step: opens the database, whose failure's message goes to the log and nothing else.
    void Open();

    using TLookupRetry = ::TLookupRetry;
    // The room's time from the journal, else the database.
    TRoomTimeLookup LookUpLastCheckInTime(const std::string& RoomNo,
                                          TLookupRetry retry = TLookupRetry::AfterPause);

    // Several writes (those of one card) staged and journaled in one commit, in this order; returns the
    // number to wait for with WaitUntilWritten (0 when there was nothing to write).
    int64_t Write(std::vector<TJournalEntry> entries);
    // Write in two halves, so that the disk's wait can leave the encoder's turn: Stage puts the writes in
    // order at once (lookups find them from then on) and returns their number; WaitUntilJournaled returns
    // once they are on disk. Whoever waits first appends everything staged so far in one commit, so
    // cards issued back to back share one sync. A room entered is named in the log ("新建房间<RoomNo>")
    // once the database holds its row.
    int64_t Stage(std::vector<TJournalEntry> entries) { return writer_->Stage(std::move(entries)); }
    void WaitUntilJournaled(int64_t staged) { writer_->Journal(staged); }
    // Waits until the writes up to that number have reached the database, the database is known to be
    // away, or the time is up; true when they have.
    bool WaitUntilWritten(int64_t written, std::chrono::milliseconds limit) {
        return writer_->WaitUntilWritten(written, limit);
    }
    // How staged writes finish, once the encoder is free: on disk, and with a database other desks share
    // also in it (up to AnswerWait), so that they see the room's time at once.
    void WaitUntilDurable(int64_t staged);
    bool SharedWithOtherDesks() const { return writer_->SharedWithOtherDesks(); }
    // False when the journal could not be opened at creation (it said why): writes then live in memory only.
    bool JournalOpened() const { return journal_->Opened(); }

    // Waits until the writer has handed every pending entry to the database, or the database has failed,
    // or the time is up; true when nothing is pending.
    bool WaitUntilStored(std::chrono::milliseconds limit) { return writer_->WaitUntilStored(limit); }
    // How many entries wait for the database.
    size_t PendingCount() const { return writer_->PendingCount(); }

    const std::string FileName;
    const std::string JournalFileName;

    // A lookup's own bound on the database's answer.
    static constexpr std::chrono::milliseconds LookupWait = TRoomTimeReader::LookupWait;
    // How long an answer waits for its card's writes to reach a database shared with other desks that is
    // there, so that they see the room's time at once; the encoder is free meanwhile.
    static constexpr std::chrono::milliseconds AnswerWait{500};

private:
    // In this order: the writer, which uses the other two, is made last and ends first.
    std::unique_ptr<TJournalKeeper> journal_;
    std::unique_ptr<TRoomTimeReader> reader_;
    std::unique_ptr<TRecordWriter> writer_;
};

extern TDoorlockRecordManager* DoorlockRecordManager;
