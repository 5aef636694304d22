#pragma once

#include <chrono>

// The time since the system started, on a clock nobody sets that also counts time spent suspended (on Windows
// GetTickCount64, in steps of about 16 ms).
std::chrono::milliseconds SinceBoot();
