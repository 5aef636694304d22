// The program: its command line, then the server.

#include "app/StartupUnit.h"
#include "host/CommandLineUnit.h"
#include "records/LogFileUnit.h"

#include <cstdio>
#include <cstdlib>

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION comes from the build"
#endif

int main(int argc, char* argv[]) {
    // The command line before anything starts: --help and --version do nothing else.
    const TCommandLine commandLine = ReadCommandLine(argc, argv, std::getenv("DOORLOCK_FOLDER"));
    switch (commandLine.Action) {
    case TCommandLine::TAction::Help:
        std::fputs(ServerHelpText().c_str(), stdout);
        return 0;
    case TCommandLine::TAction::Version:
        std::printf("ostrel-doorlock %s\n", DOORLOCK_VERSION);
        return 0;
    case TCommandLine::TAction::Wrong:
        ReportOnStandardError(commandLine.Error + " (see 'ostrel-doorlock --help')", TReportLevel::Error);
        return ExitWrongCommandLine;
    case TCommandLine::TAction::Run:
        break;
    }
    return RunServer(commandLine);
}
