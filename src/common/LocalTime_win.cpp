#include "common/LocalTime.h"

bool ToLocalTime(std::time_t Second, std::tm& Local) {
    // The C runtime's thread-safe form, its arguments the other way round.
    return localtime_s(&Local, &Second) == 0;
}
