#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace rfwire {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

struct PortSettings {
    std::string devicePath;
    std::chrono::milliseconds timeout = kDefaultTimeout;
};

// COMn as scRFwt.ini maps it ([Ports] COMn=), else /dev/ttyS(n-1); read afresh on every call so that an
// edited file takes effect at the next opening. Empty for a port outside 1..9. The file lies in the folder
// that DOORLOCK_FOLDER names, or beside the library when it is unset or empty.
std::optional<PortSettings> SettingsForPort(std::int64_t port);

// A short English reason for a result code, for the texts that callers show.
std::string DescribeResult(std::int32_t code);

} // namespace rfwire
