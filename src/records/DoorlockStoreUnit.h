#pragma once

#include "common/DateTimeUnit.h"

#include <cstdint>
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

// A failure of the database layer; its message is what the log gets.
class EDatabaseError : public std::runtime_error {
public:
    // Refused: the database answered and turned the statement or its row down (a key, a missing table, a
    // value it cannot hold), so trying the same row again would fail again. Otherwise the database could
    // not be reached or was busy, and the same row may well be taken later.
    explicit EDatabaseError(const std::string& message, bool refused = false)
        : std::runtime_error(message), Refused(refused) {}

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
    virtual void AddIssueCardRecord(const TIssueCardRecord& record) = 0;
};
