#include "common/ProcessEnvironment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::vector<std::string> ProgramArguments(int argc, const char* const argv[]) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> ProcessEnvironmentValue(const std::string& name) {
    const char* const value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TOutcome SetProcessEnvironment(const std::string& name, const std::string& value) {
    if (setenv(name.c_str(), value.c_str(), 1) != 0) {
        return Failure(std::strerror(errno));
    }
    return {};
}

void UseUtf8Console() {}
