#pragma once

// The command-line conventions every integrator tool keeps: --help and --version print to standard output
// and exit 0; a wrong command line is named in one line on standard error, followed by one line that points
// to --help (not the whole usage, which would bury the line that matters), and exits 64 (EX_USAGE).

#include "ToolJournalLevel.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION comes from the build"
#endif
#ifndef DOORLOCK_STATE_FOLDER
#error "DOORLOCK_STATE_FOLDER comes from the build"
#endif

constexpr int ExitUsage = 64;

// Prints "TOOL: WHAT" and the hint on standard error; returns ExitUsage.
inline int UsageError(const char* Tool, const std::string& What) {
    std::fflush(stdout);
    const std::string level = ToolLevelPrefix(TToolLevel::Error);
    std::fprintf(stderr, "%s%s: %s\n%sTry '%s --help' for more information.\n", level.c_str(), Tool,
                 What.c_str(), level.c_str(), Tool);
    return ExitUsage;
}

// Prints "TOOL VERSION" on standard output; returns 0.
inline int PrintVersion(const char* Tool) {
    std::printf("%s %s\n", Tool, DOORLOCK_VERSION);
    return 0;
}

inline std::string UnknownOption(const std::string& Name) {
    return "unknown option '" + Name + "'";
}

inline std::string MissingValue(const std::string& Name) {
    return "option '" + Name + "' needs a value";
}

// The server's folder for a tool that is given none: the one DOORLOCK_FOLDER names, as for the server, else
// the installed package's folder where it exists; empty when neither.
inline std::string DefaultServerFolder() {
    if (const char* named = std::getenv("DOORLOCK_FOLDER"); named != nullptr && *named != '\0') {
        return named;
    }
    struct stat status {};
    if (stat(DOORLOCK_STATE_FOLDER, &status) == 0 && S_ISDIR(status.st_mode)) {
        return DOORLOCK_STATE_FOLDER;
    }
    return {};
}

// Said on standard error when a tool takes the folder by itself, so that nobody reads another one unawares.
inline void SayDefaultFolder(const char* Tool, const std::string& Folder) {
    std::fprintf(stderr, "%s: the server's folder: %s\n", Tool, Folder.c_str());
}

inline std::string NoDefaultFolder() {
    return std::string("DOORLOCK_FOLDER is not set and ") + DOORLOCK_STATE_FOLDER + " is not a folder";
}
