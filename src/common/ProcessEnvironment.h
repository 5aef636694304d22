#pragma once

#include "common/ResultUnit.h"

#include <optional>
#include <string>
#include <vector>

// The program's arguments in UTF-8, the program's name first. Argv is main's: Linux passes the bytes as
// given; Windows hands main the ANSI code page's text, so there they are read from the wide command line.
std::vector<std::string> ProgramArguments(int argc, const char* const argv[]);

// The value of the environment variable `name` in UTF-8; none when it is not set.
std::optional<std::string> ProcessEnvironmentValue(const std::string& name);

// Sets the process's environment variable `name` to `value` (UTF-8) for the process and the libraries it
// loads afterwards; a failure holds the system's reason when it refused.
TOutcome SetProcessEnvironment(const std::string& name, const std::string& value);

// The console the program writes to shows its UTF-8 text as such: Windows's console reads the bytes in its
// own code page (936 on a Chinese PC) otherwise. Nothing on Linux, whose terminals take UTF-8.
void UseUtf8Console();
