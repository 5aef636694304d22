#pragma once

#include "common/SharedValueUnit.h"

#include <cstdint>
#include <string>

// Used only while the settings file gives no HotelId.
inline constexpr const char* DefaultHotelId = "66886688";

// The door-lock settings of Option.ini: the encoder's port and the lock system's hotel code.
// Connection threads read the fields while the main thread assigns them, so each is a TSharedValue.
class TOption {
public:
    explicit TOption(std::string fileName);

    void LoadFromFile();
    // Raises EIniWriteError ("Unable to write to " + FileName) when a key cannot be written.
    void SaveToFile() const;
    // 1 to 9 for exactly "COM1" to "COM9"; 0 for any other name.
    int32_t GetPortNumber() const;

    const std::string FileName;
    TSharedValue<std::string> PortName{std::string("COM1")};
    TSharedValue<std::string> HotelId{std::string(DefaultHotelId)};
    TSharedValue<std::string> LockTypeName{std::string("IC")};
};

extern TOption* Option;
