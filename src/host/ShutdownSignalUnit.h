#pragma once

// SIGINT and SIGTERM come from the system, not the operator: they end the program in the order of
// shutdown without asking for the password. The handler only writes to a pipe that the event loop watches.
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

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};
