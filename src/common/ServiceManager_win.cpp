#include "common/ServiceManager.h"
#include "common/Win32Support_win.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// A service start may open a database on another machine before it listens: the manager waits this long
// for each step it hears of.
constexpr DWORD StartWaitMs = 60000;
// As systemd's Restart=on-failure with RestartSec=2.
constexpr DWORD RestartDelayMs = 2000;

// The one service this process runs: the manager calls its entry and its control handler with no context of
// ours, so they find the run here.
struct TRunningService {
    std::mutex Mutex;
    const TServiceRun* Run = nullptr;
    SERVICE_STATUS_HANDLE Handle = nullptr;
    SERVICE_STATUS Status{};
    int ExitCode = 0;
};
TRunningService service;
std::atomic<bool> runsAsService{false};

// With service.Mutex held: the state to the manager, a new checkpoint with each pending step.
void ReportLocked(DWORD state, DWORD waitMs, int exitCode = 0) {
    if (service.Handle == nullptr || service.Status.dwCurrentState == SERVICE_STOPPED) {
        return;
    }
    // A stop asked while it starts outranks the running it would report later.
    if (state == SERVICE_RUNNING && service.Status.dwCurrentState == SERVICE_STOP_PENDING) {
        return;
    }
    SERVICE_STATUS& status = service.Status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED
                                    ? 0
                                    : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
    status.dwCheckPoint =
        state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = waitMs;
    SetServiceStatus(service.Handle, &status);
}

void Report(DWORD state, DWORD waitMs, int exitCode = 0) {
    const std::lock_guard lock(service.Mutex);
    ReportLocked(state, waitMs, exitCode);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        const TServiceRun* run = nullptr;
        {
            const std::lock_guard lock(service.Mutex);
            ReportLocked(SERVICE_STOP_PENDING, static_cast<DWORD>(ServiceStopWait.count()));
            run = service.Run;
        }
        if (run != nullptr && run->Stop) {
            run->Stop(control == SERVICE_CONTROL_STOP ? TServiceControl::Stop
                                                      : TServiceControl::SystemShutdown);
        }
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    const TServiceRun* run = nullptr;
    {
        const std::lock_guard lock(service.Mutex);
        run = service.Run;
        service.Handle =
            RegisterServiceCtrlHandlerExW(WidePath(run->Name).c_str(), OnServiceControl, nullptr);
        if (service.Handle == nullptr) {
            service.ExitCode = 1; // the manager reports the service as stopped with it
            return;
        }
        service.Status = SERVICE_STATUS{};
        ReportLocked(SERVICE_START_PENDING, StartWaitMs);
    }
    runsAsService = true;
    const int exitCode = run->Serve();
    runsAsService = false;
    const std::lock_guard lock(service.Mutex);
    service.ExitCode = exitCode;
    ReportLocked(SERVICE_STOPPED, 0, exitCode);
}

// Closes a handle of the service manager when it goes.
struct TServiceHandle {
    SC_HANDLE Handle;
    ~TServiceHandle() {
        if (Handle != nullptr) {
            CloseServiceHandle(Handle);
        }
    }
};

std::string FailedCall(const char* call) {
    return std::string(call) + ": " + SystemMessage(GetLastError());
}

TReason<> Failed(const char* call) {
    return Failure(FailedCall(call));
}

} // namespace

void NotifyServiceManager(const char* state) {
    if (std::strcmp(state, "READY=1") == 0) {
        Report(SERVICE_RUNNING, 0);
    } else if (std::strcmp(state, "STOPPING=1") == 0) {
        Report(SERVICE_STOP_PENDING, static_cast<DWORD>(ServiceStopWait.count()));
    }
}

bool StandardErrorIsJournal() {
    return false; // there is no journal stream on Windows
}

TResult<int> RunAsService(const TServiceRun& run) {
    {
        const std::lock_guard lock(service.Mutex);
        service.Run = &run;
        service.Handle = nullptr;
        service.ExitCode = 0;
    }
    std::wstring name = WidePath(run.Name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    // Returns once the service has stopped; at once when no service manager started the program.
    const bool dispatched = StartServiceCtrlDispatcherW(table) != 0;
    const DWORD error = dispatched ? NO_ERROR : GetLastError();
    const std::lock_guard lock(service.Mutex);
    service.Run = nullptr;
    service.Handle = nullptr;
    if (!dispatched) {
        return Failure(error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                           ? "程序不是由服务管理器启动的(" + SystemMessage(error) + ")"
                           : "StartServiceCtrlDispatcherW: " + SystemMessage(error));
    }
    return service.ExitCode;
}

bool RunsAsService() {
    return runsAsService;
}

TResult<std::string> RegisterService(const TServiceEntry& entry) {
    const TServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
    if (manager.Handle == nullptr) {
        return Failed("OpenSCManagerW");
    }
    const TServiceHandle created{CreateServiceW(
        manager.Handle, WidePath(entry.Name).c_str(), WidePath(entry.DisplayName).c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, entry.StartWithSystem ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, WidePath(entry.CommandLine).c_str(), nullptr, nullptr, nullptr, nullptr,
        nullptr)};
    if (created.Handle == nullptr) {
        return Failed("CreateServiceW");
    }
    std::string warning;
    std::wstring description = WidePath(entry.Description);
    SERVICE_DESCRIPTIONW describe{description.data()};
    if (!ChangeServiceConfig2W(created.Handle, SERVICE_CONFIG_DESCRIPTION, &describe)) {
        warning = FailedCall("ChangeServiceConfig2W(SERVICE_CONFIG_DESCRIPTION)");
    }
    // A service that ends with a failure is started again, as systemd's Restart=on-failure does; a manager
    // that cannot (Wine knows no failure actions) still runs the service.
    SC_ACTION restart{SC_ACTION_RESTART, RestartDelayMs};
    SERVICE_FAILURE_ACTIONSW onFailure{};
    onFailure.dwResetPeriod = 86400;
    onFailure.cActions = 1;
    onFailure.lpsaActions = &restart;
    SERVICE_FAILURE_ACTIONS_FLAG onExitCode{TRUE};
    if (!ChangeServiceConfig2W(created.Handle, SERVICE_CONFIG_FAILURE_ACTIONS, &onFailure)) {
        warning = FailedCall("ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS)");
    } else if (!ChangeServiceConfig2W(created.Handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExitCode)) {
        warning = FailedCall("ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)");
    }
    return warning;
}

TOutcome UnregisterService(const std::string& name) {
    const TServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (manager.Handle == nullptr) {
        return Failed("OpenSCManagerW");
    }
    const TServiceHandle found{
        OpenServiceW(manager.Handle, WidePath(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
    if (found.Handle == nullptr) {
        return Failed("OpenServiceW");
    }
    SERVICE_STATUS status{};
    if (ControlService(found.Handle, SERVICE_CONTROL_STOP, &status)) {
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ServiceStopWait.count());
        while (QueryServiceStatus(found.Handle, &status) && status.dwCurrentState != SERVICE_STOPPED &&
               GetTickCount64() < deadline) {
            Sleep(100); // the manager offers no wait for a state; its own tools poll
        }
    }
    if (!DeleteService(found.Handle)) {
        return Failed("DeleteService");
    }
    return {};
}
