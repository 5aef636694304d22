#pragma once

#include "host/CommandLineUnit.h"

// Runs the server a command line of action Run asks for, from start-up to shutdown, on the calling thread
// (the program's main thread); returns the program's exit code.
int RunServer(const TCommandLine& commandLine);
