#pragma once

#include "records/LogFileUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"

#include <filesystem>

// One test's daily log and both settings objects, the settings read from one Option.ini: what a window or a
// driver is given where start-up would hand it the process's own.
class TSettingsAndLog {
public:
    TSettingsAndLog(const std::filesystem::path& logFile, const std::filesystem::path& optionFile)
        : Log(logFile.string()), Options(optionFile.string()), SysOptions(optionFile.string()) {
        Options.LoadFromFile();
        SysOptions.LoadFromFile();
    }
    TSettingsAndLog(const TSettingsAndLog&) = delete;
    TSettingsAndLog& operator=(const TSettingsAndLog&) = delete;

    TLogFile Log;
    TOption Options;
    TSysOption SysOptions;
};
