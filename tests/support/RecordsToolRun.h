#pragma once

#include "ProgramRun.h"

#include <filesystem>
#include <string>
#include <vector>

// doorlock-records, the built program, reading a server's data folder: "--folder FOLDER", then the command.
inline TProgramRun RunRecordsTool(const std::filesystem::path& folder, std::vector<std::string> command) {
    command.insert(command.begin(), {"--folder", folder.string()});
    return RunProgram(std::string(DOORLOCK_BIN_DIR) + "/doorlock-records", command);
}
