#include "common/LocalTime.h"

bool ToLocalTime(std::time_t Second, std::tm& Local) {
    return localtime_r(&Second, &Local) != nullptr;
}
