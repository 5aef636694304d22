#pragma once

// What the Windows helpers that start a program share: UTF-8 text at the wide API, and the program's
// command line built from its arguments.

#include <string>

// UTF-8 text as the wide (W) APIs take it; the narrow ones would read it in the PC's ANSI code page.
std::wstring Wide(const std::string& utf8);

// One argument as the C runtime's parser of the command line reads it back: quoted, a run of backslashes
// doubled where a quote follows.
void AppendArgument(std::wstring& line, const std::wstring& argument);
