#pragma once

#include <cstddef>

// Windows has no such limit (handles are bounded by memory): the limit is 0 there, and the count is that of
// all the kernel handles the process holds.
// Raises the process's soft limit of open files to its hard limit, so that many waiting clients fit; returns
// the soft limit in force afterwards (0 when it cannot be known).
std::size_t RaiseOpenFileLimit();
// The process's soft limit of open files (0 when it cannot be known).
std::size_t OpenFileLimit();
// How many files the process has open now (0 when it cannot be known).
std::size_t OpenFileCount();
