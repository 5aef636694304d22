#pragma once

#include "records/LogFileUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"

#include <filesystem>

// The process-wide daily log and both settings objects for one test, the settings read from one Option.ini:
// LogFile, Option and SysOption point at them while it lives and are cleared at its end.
class TSettingsGlobals {
public:
    TSettingsGlobals(const std::filesystem::path& logFile, const std::filesystem::path& optionFile)
        : Log(logFile.string()), Options(optionFile.string()), SysOptions(optionFile.string()) {
        LogFile = &Log;
        Options.LoadFromFile();
        Option = &Options;
        SysOptions.LoadFromFile();
        SysOption = &SysOptions;
    }
    ~TSettingsGlobals() {
        SysOption = nullptr;
        Option = nullptr;
        LogFile = nullptr;
    }
    TSettingsGlobals(const TSettingsGlobals&) = delete;
    TSettingsGlobals& operator=(const TSettingsGlobals&) = delete;

    TLogFile Log;
    TOption Options;
    TSysOption SysOptions;
};
