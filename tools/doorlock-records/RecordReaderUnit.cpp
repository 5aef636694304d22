#include "RecordReaderUnit.h"

#include "records/SqliteDoorlockStoreUnit.h"

std::string CanonicalStoreTime(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    try {
        return DateTimeToStoreText(StoreTextToDateTime(text));
    } catch (const EConvertError&) {
        return text;
    }
}

bool TCardRecord::SameRecord(const TCardRecord& other) const {
    return RegisterId == other.RegisterId && CardNo == other.CardNo && RoomNo == other.RoomNo &&
           CardType == other.CardType && LastCheckInTime == other.LastCheckInTime &&
           CheckInTime == other.CheckInTime && CheckOutTime == other.CheckOutTime && IsCopy == other.IsCopy &&
           GuestName == other.GuestName && OpratingTime == other.OpratingTime;
}

bool TCardFilter::Matches(const TCardRecord& record) const {
    return (!RoomNo || record.RoomNo == *RoomNo) && (!From || record.OpratingTime >= *From) &&
           (!Before || record.OpratingTime < *Before) && (!RegisterId || record.RegisterId == *RegisterId) &&
           (Kind != TCardKind::New || !record.IsCopy) && (Kind != TCardKind::Copies || record.IsCopy) &&
           (!FailedOnly || record.Failed());
}

std::string SqliteUri(const std::string& path, const std::string& query) {
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char Hex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            uri += '%';
            uri += Hex[byte >> 4];
            uri += Hex[byte & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}
