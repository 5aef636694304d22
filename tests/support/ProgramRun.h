#pragma once

#include "TempFolder.h"

#include <chrono>
#include <string>
#include <vector>

// How a program run to its end went: its exit code (-1 when it could not start, was killed by a signal or
// outlived the limit), and everything it wrote.
struct TProgramRun {
    int ExitCode = -1;
    bool TimedOut = false;
    std::string Out;
    std::string Err;
};

// Runs the program with the arguments, standard input empty, and waits for its end; one that is still
// running after the limit is killed with whatever it started (its process group; on Windows its job, e.g.
// the program runuser runs), so that nothing it started outlives the test.
TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));
