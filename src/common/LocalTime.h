#pragma once

#include <ctime>

// The local time of Second in the process's time zone, safe on any thread; false (Local untouched) when the
// system cannot express it.
bool ToLocalTime(std::time_t Second, std::tm& Local);
