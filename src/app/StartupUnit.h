#pragma once

#include "common/ResultUnit.h"
#include "host/CommandLineUnit.h"

#include <optional>
#include <string>

// Runs the server a command line of action Run asks for, from start-up to shutdown, on the calling thread
// (the program's main thread); returns the program's exit code.
int RunServer(const TCommandLine& commandLine);

// Runs the server as the Windows service for the service manager that started the program (--service), on
// the thread the manager gives it and always without a window; returns the exit code the service stopped
// with. A failure saying why when it was not the service manager that started the program.
TResult<int> RunServerAsService(const TCommandLine& commandLine);
