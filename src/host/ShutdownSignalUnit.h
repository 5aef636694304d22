#pragma once

#include "common/ServiceManager.h"

#include <string>

// SIGINT and SIGTERM come from the system, not the operator: they end the program in the order of
// shutdown without asking for the password. The handler only writes to a pipe that start-up checks between
// its steps and the event loop watches. Created as the program's first act, it also lets through the two
// signals if whoever started the program had them blocked. On Windows the same holds for the console's
// controls (Ctrl+C, Ctrl+Break, the console closed, the system shutting down) and the service manager's
// stop and shutdown controls; they set an event instead of writing to a pipe.
class TShutdownSignal {
public:
    TShutdownSignal();
    ~TShutdownSignal();
    TShutdownSignal(const TShutdownSignal&) = delete;
    TShutdownSignal& operator=(const TShutdownSignal&) = delete;

    // Becomes readable once a shutdown signal has arrived; -1 on Windows, where StopEvent is that.
    int ReadFd() const { return readFd_; }
    // Windows: an event (a HANDLE) set once a stop has arrived, for the window's loop to watch; null on
    // Linux.
    void* StopEvent() const { return stopEvent_; }
    // Empties the pipe (resets the event) after the event loop has seen it.
    void Acknowledge() const;
    // True when a shutdown signal has arrived and not been acknowledged; the pipe is left as it is.
    bool Pending() const;
    // Waits until a shutdown signal has arrived, then acknowledges it.
    void Wait() const;
    // The first shutdown signal that arrived, 0 while none has; acknowledges it.
    int Received() const;
    // A stop asked by the service manager's control (Windows); on Linux systemd stops a service with SIGTERM,
    // which this stands for.
    void AskByServiceManager(TServiceControl control) const;
    // "SIGINT", "SIGTERM", "CTRL_C_EVENT", "SERVICE_CONTROL_STOP": the name a system administrator knows a
    // signal or a control by.
    static std::string Name(int signal);

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    void* stopEvent_ = nullptr;
    mutable int received_ = 0;
};
