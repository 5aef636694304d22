#include "common/SharedLibrary.h"
#include "common/Win32Support_win.h"

#include <cstring>

TResult<TSharedLibrary> TSharedLibrary::Load(const std::string& path) {
    // A failing load shows no dialog of the system; the reason comes back here. Only this thread's mode
    // changes, so a load on another thread at the same moment keeps its own.
    DWORD previous = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    // The wide call: the narrow one reads the path in the PC's ANSI code page, so a program folder named in
    // Chinese would not load on an English Windows. The DLL's own DLLs are found beside the program.
    const HMODULE handle = LoadLibraryW(WidePath(path).c_str());
    const DWORD failure = GetLastError();
    SetThreadErrorMode(previous, nullptr);
    if (handle == nullptr) {
        return Failure(path + ": " + SystemMessage(failure));
    }
    return TSharedLibrary(reinterpret_cast<void*>(handle));
}

void TSharedLibrary::Unload() noexcept {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
        handle_ = nullptr;
    }
}

TResult<void*> TSharedLibrary::FindSymbol(const char* name) const {
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (address == nullptr) {
        return Failure(std::string(name) + ": " + SystemMessage(GetLastError()));
    }
    void* symbol = nullptr;
    static_assert(sizeof symbol == sizeof address);
    std::memcpy(&symbol, &address, sizeof symbol);
    return symbol;
}

std::string SharedLibraryFileName(std::string_view baseName) {
    return std::string(baseName) + ".dll";
}
