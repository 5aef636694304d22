#pragma once

#include "WaitUntil.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A program started for a test with whatever it starts (on POSIX its own process group, on Windows a job of
// its own, e.g. the program runuser runs); all of it is killed in the destructor if the program still runs.
class TChildProcess {
public:
    // blockedSignals: signals the program starts with blocked, as some launchers leave them (POSIX only; a
    // Windows program has none to block, and asking for any is an error there). outputFile, when given,
    // receives both output streams, and the standard input is empty.
    TChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& extraEnvironment = {},
                  const std::vector<int>& blockedSignals = {}, const std::string& outputFile = {});
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Sends the signal to the program while it runs; on Windows only SIGKILL is known, as the end of its job.
    void Signal(int number) const;
    int Pid() const;

    // Ends the program and whatever it started at once, unless it has ended already.
    void Kill();

    // The exit code (128 + signal when killed by one), or nullopt while it still runs after the limit.
    std::optional<int> WaitForExit(std::chrono::milliseconds limit);

    bool Running() { return !WaitForExit(std::chrono::milliseconds(0)).has_value(); }

    // Processor time used so far.
    std::chrono::milliseconds CpuTime() const;

private:
    struct TProcess;
    std::unique_ptr<TProcess> process_;
    std::optional<int> exitCode_;
};
