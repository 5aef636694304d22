#pragma once

#include <optional>
#include <string>

// A device that takes no byte, every write failing with ENOSPC as on a full disk (Linux's /dev/full);
// nullopt where the system has none.
std::optional<std::string> FullDevicePath();
