#pragma once

#include "common/DateTimeUnit.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// One row of T_IssueCardRecord.
struct TIssueCardRecord {
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    int32_t CardType = 1;
    TDateTime LastCheckInTime = 0;
    TDateTime CheckInTime = 0;
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;
    std::string GuestName;
    TDateTime OpratingTime = 0;
};

// What a database's refusal concerns, as far as the record store can tell from its answer.
enum class TRefusal {
    // Not refused: the database could not be reached or was busy, and the same statement may well succeed
    // later.
    None,
    // The store as a whole: a missing table or column, a schema or a right the statement needs, a database
    // that is not ours. Every row would fail alike until the store is mended, so its writes wait.
    Store,
    // This row alone, for its own content (a key, a check, a value the column cannot hold): the same row
    // would fail again, the next may not.
    Row,
    // This row alone, for characters of its text that the database's encoding cannot hold.
    Characters,
};

// A failure of the database layer; its message is what the log gets.
class EDatabaseError : public std::runtime_error {
public:
    explicit EDatabaseError(const std::string& message, TRefusal refusal = TRefusal::None)
        : std::runtime_error(message), Refusal(refusal), Refused(refusal != TRefusal::None) {}

    const TRefusal Refusal;
    // The database answered and turned the statement down, so asking again at once would fail again.
    const bool Refused;
};

// One database engine under the record store. The store serialises every call under its own lock, so an
// engine needs no lock of its own; every failure raises EDatabaseError with the database's message.
class TDoorlockStore {
public:
    TDoorlockStore() = default;
    TDoorlockStore(const TDoorlockStore&) = delete;
    TDoorlockStore& operator=(const TDoorlockStore&) = delete;
    virtual ~TDoorlockStore() = default;

    // Another connection to the same database, not yet opened: lookups use one of their own, so that they
    // never wait behind a write.
    virtual std::unique_ptr<TDoorlockStore> NewConnection() const = 0;
    // Whether other front desks read this database too, so that a room's new time should reach it before
    // the card is answered.
    virtual bool SharedWithOtherDesks() const { return false; }

    // Opens the database and checks that it holds the tables. A database that opens but lacks a table or
    // column stays open and raises with a message that names what is missing.
    virtual void Open() = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;

    // 0 when no row matches or the column is empty.
    virtual TDateTime GetLastCheckInTime(const std::string& RoomNo) = 0;
    // The number of rows changed.
    virtual int64_t UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
    // True when a row was entered; false when the engine found the room entered already and left its row as
    // it was (a server shared by several desks, where another desk came first). Engines that refuse the
    // second row raise instead.
    virtual bool AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
    // Stores the row; a LastCheckInTime of 0 (a card refused before its start was known) is stored empty.
    virtual void AddIssueCardRecord(const TIssueCardRecord& record) = 0;
    // Whether a row with the record's RegisterId, CardNo, RoomNo and OpratingTime (to the millisecond) is
    // stored already: a row whose commit was not confirmed is looked for before it is written again.
    virtual bool HasIssueCardRecord(const TIssueCardRecord& record) = 0;
    // The text with "?" for each character that the database cannot hold (outside a batch); the text
    // itself where it holds every character.
    virtual std::string HoldableText(const std::string& text) { return text; }

    // Several writes committed together (or not at all); on a server, a lost connection inside a batch
    // fails it instead of connecting again, since what the batch wrote so far would be gone.
    virtual void BeginBatch() = 0;
    virtual void CommitBatch() = 0;
    // Never raises; harmless when no batch is open.
    virtual void RollbackBatch() noexcept = 0;

    // The longest that each later call, opening included, may wait for the database (busy, locked, not
    // answering) before it fails; a failure of this kind is never a refusal.
    virtual void SetWaitLimit(std::chrono::milliseconds limit) = 0;
    // The engine's own bound, which every call has until a lower one is set.
    static constexpr std::chrono::milliseconds OwnWaitLimit = std::chrono::milliseconds::max();
};
