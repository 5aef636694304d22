#pragma once

#include <string>

// SIGINT and SIGTERM come from the system, not the operator: they end the program in the order of
// shutdown without asking for the password. The handler only writes to a pipe that start-up checks between
// its steps and the event loop watches. Created as the program's first act, it also lets through the two
// signals if whoever started the program had them blocked.
class TShutdownSignal {
public:
    TShutdownSignal();
    ~TShutdownSignal();
    TShutdownSignal(const TShutdownSignal&) = delete;
    TShutdownSignal& operator=(const TShutdownSignal&) = delete;

    // Becomes readable once a shutdown signal has arrived.
    int ReadFd() const { return readFd_; }
    // Empties the pipe after the event loop has seen it.
    void Acknowledge() const;
    // True when a shutdown signal has arrived and not been acknowledged; the pipe is left as it is.
    bool Pending() const;
    // Waits until a shutdown signal has arrived, then acknowledges it.
    void Wait() const;
    // The first shutdown signal that arrived (SIGINT or SIGTERM), 0 while none has; acknowledges it.
    int Received() const;
    // "SIGINT", "SIGTERM": the name a system administrator knows a signal by.
    static std::string Name(int Signal);

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    mutable int received_ = 0;
};
