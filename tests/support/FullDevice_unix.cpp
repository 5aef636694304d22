/*
 * Gives a fixed path, without looking whether the device exists.
 */
#include "FullDevice.h"

std::optional<std::string> FullDevicePath() {
    return "/dev/full";
}
