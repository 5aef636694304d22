#include "common/ProcessEnvironment.h"

#include <cstdlib>

std::vector<std::string> ProgramArguments(int argc, const char* const argv[]) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> ProcessEnvironmentValue(const std::string& name) {
    const char* const value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool SetProcessEnvironment(const std::string& name, const std::string& value) {
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

void UseUtf8Console() {}
