#pragma once

#include <string>
#include <vector>

// The server's command line, read before anything else starts: --help and --version print and end the
// program, --folder (or DOORLOCK_FOLDER) names the folder of the server's own files (Option.ini, the daily
// logs, Client.mdb, the journal, scRFwt.ini); without either they lie in the executable's folder. On Windows
// --service runs the program for the service manager, and --register-service / --unregister-service add it to
// and take it from the manager's database.
struct TCommandLine {
    enum class TAction { Run, Help, Version, Wrong, Service, RegisterService, UnregisterService };
    TAction Action = TAction::Run;
    // As given, possibly relative; empty for the executable's folder.
    std::string Folder;
    // No window even where one could be seen (--no-window).
    bool NoWindow = false;
    // For RegisterService: the service starts only when asked, not with the system (--demand-start).
    bool DemandStart = false;
    // For Wrong: what is wrong, in one line.
    std::string Error;
};

// Arguments as main's, the program's name first; EnvironmentFolder is DOORLOCK_FOLDER (null when unset);
// --folder wins over it.
TCommandLine ReadCommandLine(const std::vector<std::string>& arguments, const char* environmentFolder);

// What --help prints (also the source of the manual page).
std::string ServerHelpText();

// The Windows service's name in the service manager (sc start OstrelDoorlock), and what it shows.
inline constexpr const char* DoorlockServiceName = "OstrelDoorlock";
inline constexpr const char* DoorlockServiceDisplayName = "Ostrel 门锁接口服务器";

// What --service prints when it was not the service manager that started the program.
std::string ServiceUsageText();

// EX_USAGE of sysexits.h, as the tools use it.
inline constexpr int ExitWrongCommandLine = 64;
