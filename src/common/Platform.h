#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The folder of the running program file, with its trailing path separator.
std::string ExecutableFolder();

// COM has no counterpart here; the calls keep their place in start-up and shutdown.
void InitializeCom();
void UninitializeCom();

// Appends the bytes to the file, creating it when missing, with one open, one write and one close, so that
// another program may move or delete the file between calls. False when the file cannot be written.
bool AppendToFile(const std::string& path, std::string_view bytes);

// Raises the process's soft limit of open files to its hard limit, so that many waiting clients fit; returns
// the soft limit in force afterwards (0 when it cannot be known).
std::size_t RaiseOpenFileLimit();
// The process's soft limit of open files (0 when it cannot be known).
std::size_t OpenFileLimit();
// How many files the process has open now (0 when it cannot be known).
std::size_t OpenFileCount();
