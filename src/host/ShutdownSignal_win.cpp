#include "common/Win32Support_win.h"
#include "host/ShutdownSignalUnit.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace {

// What asked for the stop, as Received gives it; 0 is none.
enum TStopReason : int {
    CtrlC = 1,
    CtrlBreak,
    ConsoleClosed,
    LoggedOff,
    ConsoleShutdown,
    ServiceStop,
    ServiceShutdown,
};

// The console's handler runs on a thread of its own that the system starts; it finds the signal here.
std::mutex activeMutex;
HANDLE activeEvent = nullptr;
std::atomic<int> firstReason{0};
// Set once the program's shutdown is done: the console closed, logoff and system shutdown end the process as
// soon as the handler returns, so the handler waits for it. Made once, it lives as long as the process.
HANDLE shutdownDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);

void Arrive(int reason) {
    int none = 0;
    firstReason.compare_exchange_strong(none, reason);
    const std::lock_guard lock(activeMutex);
    if (activeEvent != nullptr) {
        SetEvent(activeEvent);
    }
}

BOOL WINAPI OnConsoleControl(DWORD control) {
    switch (control) {
    case CTRL_C_EVENT:
        Arrive(CtrlC);
        return TRUE;
    case CTRL_BREAK_EVENT:
        Arrive(CtrlBreak);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // A service outlives the logoff of whoever is at the desk, and hears of the system's shutdown from
        // its manager; handled, so that the system's default handler does not end the process either.
        if (RunsAsService()) {
            return TRUE;
        }
        Arrive(control == CTRL_CLOSE_EVENT    ? ConsoleClosed
               : control == CTRL_LOGOFF_EVENT ? LoggedOff
                                              : ConsoleShutdown);
        // The system ends the process when this returns, or after its own time limit.
        WaitForSingleObject(shutdownDone, INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

TShutdownSignal::TShutdownSignal() {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        throw std::runtime_error("CreateEventW: " + SystemMessage(GetLastError()));
    }
    stopEvent_ = event;
    firstReason = 0;
    {
        const std::lock_guard lock(activeMutex);
        activeEvent = event;
    }
    // Started with Ctrl+C ignored (CREATE_NEW_PROCESS_GROUP), the program would not hear it: let it through.
    SetConsoleCtrlHandler(nullptr, FALSE);
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        throw std::runtime_error("SetConsoleCtrlHandler: " + SystemMessage(GetLastError()));
    }
}

TShutdownSignal::~TShutdownSignal() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    {
        const std::lock_guard lock(activeMutex);
        activeEvent = nullptr;
    }
    CloseHandle(static_cast<HANDLE>(stopEvent_));
    // Everything of the run is gone, the log's last line written: a handler that waits may let the system end
    // the process.
    SetEvent(shutdownDone);
}

void TShutdownSignal::Acknowledge() const {
    if (WaitForSingleObject(static_cast<HANDLE>(stopEvent_), 0) == WAIT_OBJECT_0) {
        ResetEvent(static_cast<HANDLE>(stopEvent_));
        if (received_ == 0) {
            received_ = firstReason;
        }
    }
}

bool TShutdownSignal::Pending() const {
    return WaitForSingleObject(static_cast<HANDLE>(stopEvent_), 0) == WAIT_OBJECT_0;
}

void TShutdownSignal::Wait() const {
    WaitForSingleObject(static_cast<HANDLE>(stopEvent_), INFINITE);
    Acknowledge();
}

int TShutdownSignal::Received() const {
    if (received_ == 0) {
        Acknowledge();
    }
    return received_;
}

void TShutdownSignal::AskByServiceManager(TServiceControl control) const {
    Arrive(control == TServiceControl::Stop ? ServiceStop : ServiceShutdown);
}

std::string TShutdownSignal::Name(int signal) {
    switch (signal) {
    case CtrlC:
        return "CTRL_C_EVENT";
    case CtrlBreak:
        return "CTRL_BREAK_EVENT";
    case ConsoleClosed:
        return "CTRL_CLOSE_EVENT";
    case LoggedOff:
        return "CTRL_LOGOFF_EVENT";
    case ConsoleShutdown:
        return "CTRL_SHUTDOWN_EVENT";
    case ServiceStop:
        return "SERVICE_CONTROL_STOP";
    case ServiceShutdown:
        return "SERVICE_CONTROL_SHUTDOWN";
    default:
        return "信号" + std::to_string(signal);
    }
}
