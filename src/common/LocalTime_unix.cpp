/*
 * Converts a time to local calendar fields through the re-entrant POSIX call.
 */
#include "common/LocalTime.h"

bool ToLocalTime(std::time_t second, std::tm& local) {
    return localtime_r(&second, &local) != nullptr;
}
