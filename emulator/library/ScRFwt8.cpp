#include "RfResultCodes.h"
#include "RfSerialLine.h"
#include "ScRFwtApi.h"
#include "ScRFwtConfig.h"

#include <mutex>
#include <string>

namespace {

std::mutex deviceMutex;
// The caller reads the answer after the call returns; it lives until this thread's next call.
thread_local std::string answer;

std::string ReadHotelId(std::int32_t index) {
    const std::int64_t port = static_cast<std::int64_t>(index) + 1;
    const auto settings = rfwire::SettingsForPort(port);
    if (!settings) {
        return "Error: no serial port COM" + std::to_string(port);
    }
    std::lock_guard lock(deviceMutex);
    std::string error;
    auto line = rfwire::SerialLine::Open(settings->devicePath, error);
    if (!line) {
        return "Error: cannot open COM" + std::to_string(port) + " (" + error + ")";
    }
    const rfwire::Result result = line->Transact(rfwire::Command::ReadAuthCard, {}, settings->timeout);
    if (result.code != rfwire::code::kOk) {
        return "Error " + std::to_string(result.code) + ": " + rfwire::DescribeResult(result.code);
    }
    if (result.text.find('\0') != std::string::npos) {
        return "Error: unreadable hotel code";
    }
    return result.text;
}

} // namespace

extern "C" {

SCRF_EXPORT const char* SCRF_CALL ReadSysPasCard(std::int32_t index) {
    try {
        answer = ReadHotelId(index);
        return answer.c_str();
    } catch (...) {
        return "Error: internal failure";
    }
}

} // extern "C"
