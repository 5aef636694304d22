#include "common/SharedLibrary.h"
#include "common/Win32Support_win.h"

#include <cstring>

std::optional<TSharedLibrary> TSharedLibrary::Load(const std::string& path, std::string& error) {
    // A failing load shows no dialog of the system; the reason comes back here.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const HMODULE handle = LoadLibraryW(WidePath(path).c_str());
    const DWORD failure = GetLastError();
    SetErrorMode(previous);
    if (handle == nullptr) {
        error = path + ": " + SystemMessage(failure);
        return std::nullopt;
    }
    return TSharedLibrary(reinterpret_cast<void*>(handle));
}

void TSharedLibrary::Unload() noexcept {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
        handle_ = nullptr;
    }
}

void* TSharedLibrary::FindSymbol(const char* name, std::string& error) const {
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (address == nullptr) {
        error = std::string(name) + ": " + SystemMessage(GetLastError());
        return nullptr;
    }
    void* symbol = nullptr;
    static_assert(sizeof symbol == sizeof address);
    std::memcpy(&symbol, &address, sizeof symbol);
    return symbol;
}

std::string SharedLibraryFileName(std::string_view baseName) {
    return std::string(baseName) + ".dll";
}
