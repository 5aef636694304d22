#pragma once

#include <string>

// The folder of the running program file, with its trailing path separator.
std::string ExecutableFolder();

// COM has no counterpart here; the calls keep their place in start-up and shutdown.
void InitializeCom();
void UninitializeCom();
