#pragma once

// The command-line conventions every integrator tool keeps: --help and --version print to standard output
// and exit 0; a wrong command line is named in one line on standard error, followed by one line that points
// to --help (not the whole usage, which would bury the line that matters), and exits 64 (EX_USAGE).

#include "ToolJournalLevel.h"

#include <cstdio>
#include <string>

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION comes from the build"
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

inline std::string UnknownOption(const std::string& Option) {
    return "unknown option '" + Option + "'";
}

inline std::string MissingValue(const std::string& Option) {
    return "option '" + Option + "' needs a value";
}
