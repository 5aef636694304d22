#pragma once

#include <ctime>

// The local time of second in the process's time zone, safe on any thread; false (local untouched) when the
// system cannot express it.
bool ToLocalTime(std::time_t second, std::tm& local);
