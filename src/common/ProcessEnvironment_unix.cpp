#include "common/ProcessEnvironment.h"

#include <cstdlib>

std::vector<std::string> ProgramArguments(int Argc, const char* const Argv[]) {
    return std::vector<std::string>(Argv, Argv + Argc);
}

std::optional<std::string> ProcessEnvironmentValue(const std::string& Name) {
    const char* const value = std::getenv(Name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool SetProcessEnvironment(const std::string& Name, const std::string& Value) {
    return setenv(Name.c_str(), Value.c_str(), 1) == 0;
}

void UseUtf8Console() {}
