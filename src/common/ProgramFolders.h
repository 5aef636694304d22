#pragma once

#include "common/ResultUnit.h"

#include <string>

// The folders are given with '/' between their parts on every system (the Win32 file APIs take it), so that
// the program joins and splits its paths alike on both.
// The folder of the running program file, with its trailing path separator.
std::string ExecutableFolder();

// The absolute path of the existing folder path (a relative one is taken from the working directory), with
// its trailing path separator; the path and the system's reason when path is not a folder that can be
// reached.
TResult<std::string> ExistingFolder(const std::string& path);

// Done when the process may create and replace files in Folder; otherwise the system's reason.
TOutcome CheckFolderWritable(const std::string& Folder);
