#include "RfResultCodes.h"
#include "RfSerialLine.h"
#include "ScRFwtApi.h"
#include "ScRFwtConfig.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

namespace {

std::mutex deviceMutex;
// The caller reads the answer after the call returns; it lives until this thread's next call. A plain
// array: a thread-local object with a destructor would tie every calling thread's exit to this library.
constexpr std::size_t AnswerSize = 1024;
thread_local char answer[AnswerSize];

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
        const std::string text = ReadHotelId(index);
        const std::size_t length = std::min(text.size(), AnswerSize - 1);
        text.copy(answer, length);
        answer[length] = '\0';
        return answer;
    } catch (...) {
        return "Error: internal failure";
    }
}

} // extern "C"
