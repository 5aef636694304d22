#pragma once

#include <string>

// The server's command line, read before anything else starts: --help and --version print and end the
// program, --folder (or DOORLOCK_FOLDER) names the folder of the server's own files (Option.ini, the daily
// logs, Client.mdb, the journal, scRFwt.ini); without either they lie in the executable's folder.
struct TCommandLine {
    enum class TAction { Run, Help, Version, Wrong };
    TAction Action = TAction::Run;
    // As given, possibly relative; empty for the executable's folder.
    std::string Folder;
    // For Wrong: what is wrong, in one line.
    std::string Error;
};

// EnvironmentFolder is DOORLOCK_FOLDER (null when unset); --folder wins over it.
TCommandLine ReadCommandLine(int Argc, const char* const Argv[], const char* EnvironmentFolder);

// What --help prints (also the source of the manual page).
std::string ServerHelpText();

// EX_USAGE of sysexits.h, as the tools use it.
inline constexpr int ExitWrongCommandLine = 64;
