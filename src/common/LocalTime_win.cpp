#include "common/LocalTime.h"

bool ToLocalTime(std::time_t second, std::tm& local) {
    // The C runtime's thread-safe form, its arguments the other way round.
    return localtime_s(&local, &second) == 0;
}
