// The program: its command line, then the server.

#include "app/ServiceCommandsUnit.h"
#include "app/StartupUnit.h"
#include "common/ProcessEnvironment.h"
#include "host/CommandLineUnit.h"
#include "records/LogFileUnit.h"

#include <cstdio>
#include <optional>
#include <string>

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION comes from the build"
#endif

int main(int argc, char* argv[]) {
    UseUtf8Console();
    // The command line before anything starts: --help and --version do nothing else.
    const std::optional<std::string> environmentFolder = ProcessEnvironmentValue("DOORLOCK_FOLDER");
    // The pointer reaches into environmentFolder, which lives until main returns; without a value
    // the reader gets nullptr.
    const TCommandLine commandLine = ReadCommandLine(
        ProgramArguments(argc, argv), environmentFolder ? environmentFolder->c_str() : nullptr);
    // Each action but Run returns from inside the switch, so RunServer below is reached for Run
    // alone.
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
    case TCommandLine::TAction::Service: {
        const TResult<int> exitCode = RunServerAsService(commandLine);
        // Tests whether the service ran, not its exit code: a service that stopped with 0 also
        // returns here.
        if (exitCode) {
            return exitCode.Value();
        }
        // The service manager did not start the program, so this ends like a wrong command line:
        // the reason, then the usage, both on standard error.
        ReportOnStandardError(exitCode.Why(), TReportLevel::Error);
        std::fputs(ServiceUsageText().c_str(), stderr);
        return ExitWrongCommandLine;
    }
    case TCommandLine::TAction::RegisterService:
        return RegisterDoorlockService(commandLine);
    case TCommandLine::TAction::UnregisterService:
        return UnregisterDoorlockService();
    case TCommandLine::TAction::Run:
        break;
    }
    return RunServer(commandLine);
}
