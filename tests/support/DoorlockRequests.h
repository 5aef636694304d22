#pragma once

#include <string>
#include <utility>

// An IssueCard request as a client sends it: the ten values in their positions, named. Each value goes into
// the request as it is, so a test can put any text, hostile or odd, at any position. The check-out lies
// after any clock a test meets: with the stored room times a card starts at the moment of issue, and one
// that ends no later than it starts is refused.
struct TIssueCardRequest {
    std::string RequestId = {}; // empty: an empty element
    std::string RegisterId = "R1";
    std::string Building = "01";
    std::string Floor = "02";
    std::string Room = "03";
    std::string Guest = "王五";
    std::string CheckInDate = "2026-12-15";
    std::string CheckInTime = "14:00:00";
    std::string CheckOutDate = "2099-12-20";
    std::string CheckOutTime = "12:00:00";
    std::string IsCopy = "0";
    bool Framed = true; // ends with the NUL that closes a request on the wire
};

// The IsCopy text a client sends for a copy card or a new one.
inline std::string CopyFlag(bool copy) {
    return copy ? "1" : "0";
}

// The request's bytes.
inline std::string IssueCardRequest(const TIssueCardRequest& r) {
    std::string bytes = "<DoorRequest type=\"IssueCard\">";
    bytes += r.RequestId.empty() ? "<RequestID/>" : "<RequestID>" + r.RequestId + "</RequestID>";
    const std::pair<const char*, const std::string*> values[] = {
        {"RegisterId", &r.RegisterId},   {"BuildingCode", &r.Building},     {"FloorCode", &r.Floor},
        {"RoomCode", &r.Room},           {"GuestName", &r.Guest},           {"CheckInDate", &r.CheckInDate},
        {"CheckInTime", &r.CheckInTime}, {"CheckOutDate", &r.CheckOutDate}, {"CheckOutTime", &r.CheckOutTime},
        {"IsCopy", &r.IsCopy},
    };
    for (const auto& [name, value] : values) {
        bytes.append("<").append(name).append(">").append(*value).append("</").append(name).append(">");
    }
    bytes += "</DoorRequest>";
    if (r.Framed) {
        bytes += '\0';
    }
    return bytes;
}
