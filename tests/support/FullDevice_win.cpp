#include "FullDevice.h"

std::optional<std::string> FullDevicePath() {
    return std::nullopt; // Windows has no device that refuses writes as a full disk does
}
