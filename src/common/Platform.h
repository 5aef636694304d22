#pragma once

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
