#include "ScRFwtConfig.h"

#include "RfIni.h"
#include "RfResultCodes.h"

#include <charconv>
#include <cstdlib>
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace rfwire {
namespace {

#if defined(_WIN32)
// Where this very DLL was loaded from; the settings file lies beside it.
std::string LibraryFolder() {
    HMODULE module = nullptr;
    char path[MAX_PATH + 1] = {};
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&LibraryFolder), &module) ||
        GetModuleFileNameA(module, path, MAX_PATH) == 0) {
        return ".\\";
    }
    const std::string file = path;
    const std::size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".\\") : file.substr(0, slash + 1);
}

// Under Wine the server names its folder as a Linux path; Wine's drive Z: is the Linux root.
std::string WindowsPath(std::string path) {
    if (!path.empty() && path.front() == '/') {
        path = "Z:" + path;
    }
    return path;
}
#else
// Where this very library was loaded from; the settings file lies beside it.
std::string LibraryFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr) {
        return "./";
    }
    const std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

std::string WindowsPath(std::string path) {
    return path;
}
#endif

// DOORLOCK_FOLDER, when set, is the folder of the server's own files, scRFwt.ini among them (the server sets
// it for its --folder); otherwise the file lies beside the library.
std::string SettingsFolder() {
    const char* folder = std::getenv("DOORLOCK_FOLDER");
    if (folder == nullptr || *folder == '\0') {
        return LibraryFolder();
    }
    std::string path = WindowsPath(folder);
    return path.back() == '/' || path.back() == '\\' ? path : path + '/';
}

std::chrono::milliseconds ParseTimeout(const std::optional<std::string>& text) {
    if (!text) {
        return kDefaultTimeout;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size() || value < 1 || value > 600'000) {
        return kDefaultTimeout;
    }
    return std::chrono::milliseconds(value);
}

} // namespace

std::optional<PortSettings> SettingsForPort(std::int64_t port) {
    if (port < 1 || port > 9) {
        return std::nullopt;
    }
    const IniFile ini = IniFile::Load(SettingsFolder() + "scRFwt.ini");
    const std::string name = "COM" + std::to_string(port);
    PortSettings settings;
#if defined(_WIN32)
    // The port by its number, as the vendor's DLL opens it; Wine's registry maps it to a device.
    settings.devicePath = "\\\\.\\" + name;
#else
    const auto mapped = ini.Value("Ports", name);
    settings.devicePath = mapped && !mapped->empty() ? *mapped : "/dev/ttyS" + std::to_string(port - 1);
#endif
    settings.timeout = ParseTimeout(ini.Value("Serial", "TimeoutMs"));
    return settings;
}

std::string DescribeResult(std::int32_t code) {
    switch (code) {
    case code::kNoCard:
        return "no card on the encoder";
    case code::kSerialError:
        return "serial port error";
    case code::kDataLength:
        return "data too long";
    case code::kDataError:
        return "data error";
    case code::kBadCommand:
        return "command format error";
    case code::kOutOfMemory:
        return "out of memory";
    case code::kNoAnswer:
        return "the encoder does not answer";
    case code::kNotAuthCard:
        return "not an authorization card";
    case code::kAuthCard:
        return "authorization card";
    case code::kOtherSystem:
        return "card of another system";
    default:
        return "encoder error";
    }
}

} // namespace rfwire
