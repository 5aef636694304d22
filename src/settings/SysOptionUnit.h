#pragma once

#include "common/SharedValueUnit.h"

#include <cstdint>
#include <string>
#include <string_view>

// The system settings of Option.ini: administrator password, listener ports, issue-card delays and switches.
class TSysOption {
public:
    explicit TSysOption(std::string fileName);

    void LoadFromFile();
    // Hashes a clear-text password before writing it. Raises EIniWriteError when a key cannot be written.
    void SaveToFile();
    bool CheckPassword(std::string_view Text) const;
    void SetPassword(std::string_view Text);

    TSharedValue<int32_t> DoorlockPortNo{8886};
    TSharedValue<bool> UseNativeDoorlockDb{false};
    TSharedValue<bool> SaveDoorlockRecord{false};
    TSharedValue<int32_t> PolicePortNo{8885};
    TSharedValue<int32_t> MemberPortNo{8883};
    TSharedValue<int32_t> ScanPortNo{8881};
    const std::string FileName;
    TSharedValue<std::string> Password{std::string("mivret")};
    TSharedValue<int32_t> DelayMinutes{0};
    TSharedValue<int32_t> DelayMinutes2{0};
    // Who may send requests: IPv4 addresses and networks separated by commas. Read from [SysOption] only
    // and whole, however long (a cut list could name hosts nobody listed); saving leaves the key as the file
    // has it.
    TSharedValue<std::string> AllowedClients{std::string()};
    // True when an AllowedClients line stands anywhere in the file: an empty list then admits nobody.
    TSharedValue<bool> AllowedClientsInFile{false};
    // Days of daily log files kept, today's included; 0 keeps every file. Saving leaves the key as it is.
    TSharedValue<int32_t> LogKeepDays{0};
    // Why the file stands there but could not be read at the last load (empty when it was read or is
    // absent): every key then holds its default, and who may connect is not known.
    TSharedValue<std::string> ReadProblem{std::string()};
};

extern TSysOption* SysOption;
// The system settings in force: SysOption, or while none is set (before start-up has loaded the file, in a
// program that does without) the defaults of a settings file without keys.
const TSysOption& CurrentSysOption();
