#include "common/ProcessEnvironment.h"
#include "common/Win32Support_win.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shellapi.h>

std::vector<std::string> ProgramArguments(int argc, const char* const argv[]) {
    int count = 0;
    LPWSTR* const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8FromWide(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

std::optional<std::string> ProcessEnvironmentValue(const std::string& name) {
    const wchar_t* const value = _wgetenv(WidePath(name).c_str());
    return value != nullptr ? std::optional<std::string>(Utf8FromWide(value)) : std::nullopt;
}

TOutcome SetProcessEnvironment(const std::string& name, const std::string& value) {
    // The wide twin of _putenv_s sets the C library's copy and the system's block alike, so a loaded DLL
    // reading either finds the value; a folder with Chinese in its name survives only the wide path.
    const errno_t error = _wputenv_s(WidePath(name).c_str(), WidePath(value).c_str());
    if (error != 0) {
        return Failure(std::strerror(error));
    }
    return {};
}

void UseUtf8Console() {
    // Fails without a console (a service, output into a file), where there is nothing to show.
    SetConsoleOutputCP(CP_UTF8);
}
