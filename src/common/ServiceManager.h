#pragma once

#include "common/ResultUnit.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Tells the service manager that started the process about its state, "READY=1" or "STOPPING=1": on Linux
// through systemd's NOTIFY_SOCKET, on Windows as the running service's status (SERVICE_RUNNING, and
// SERVICE_STOP_PENDING with ServiceStopWait as its wait). Nothing happens when no service manager listens.
void NotifyServiceManager(const char* state);

// True when standard error is the stream systemd opened into its journal (JOURNAL_STREAM names its device
// and inode), where a line may begin with its syslog level, "<3>". Never on Windows.
bool StandardErrorIsJournal();

// How long a stop may take once the service manager has asked for it, announced to the manager as its wait:
// the listener's bounded wait for its connections, an encoder run in progress and the record store's close.
inline constexpr std::chrono::milliseconds ServiceStopWait{30000};

// What the service manager's control asked of a running service.
enum class TServiceControl { Stop, SystemShutdown };

// A program run as a service of a manager that starts it through an entry of its own: Windows's service
// control manager. (systemd starts the program as it is, and READY=1 is all it needs.)
struct TServiceRun {
    // The service's name in the manager's database.
    std::string Name;
    // Runs the service until it has stopped and returns the exit code: 0 for an orderly stop; any other
    // reaches the manager as the service's own (service-specific) exit code.
    std::function<int()> Serve;
    // Called on the manager's thread for a stop or a system shutdown control, while Serve runs; Serve is to
    // end within ServiceStopWait.
    std::function<void(TServiceControl)> Stop;
};

// Runs run.Serve as the service `run.Name` for the service manager that started the program, and returns its
// exit code. A failure saying why when the program was not started by the service manager (error 1063 on
// Windows) or the system has no such manager (Linux).
TResult<int> RunAsService(const TServiceRun& run);

// True while the program runs as a service under RunAsService.
bool RunsAsService();

// What registering a service takes.
struct TServiceEntry {
    std::string Name;
    std::string DisplayName;
    std::string Description;
    // The program and its arguments as the manager starts it, each quoted where it needs to be.
    std::string CommandLine;
    // Started with the system, or only when asked.
    bool StartWithSystem = false;
};

// Registers the service with the system's service manager (Windows's "sc create"), to be started again after
// a failure; a failure holds the system's reason. Needs an administrator. What the manager would not take
// beyond the entry itself (the description, the restart) leaves the service registered and is the warning
// the success holds (empty when there is none).
TResult<std::string> RegisterService(const TServiceEntry& entry);
// Stops the service `name` when it runs, waiting up to ServiceStopWait, and removes it from the manager's
// database ("sc stop", "sc delete"); a failure holds the system's reason.
TOutcome UnregisterService(const std::string& name);
