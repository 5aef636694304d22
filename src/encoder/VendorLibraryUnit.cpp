#include "encoder/VendorLibraryUnit.h"

#include "common/TextUnit.h"
#include "records/LogFileUnit.h"

namespace {

template <typename TEntry>
bool Resolve(const TSharedLibrary& library, const char* name, TEntry& entry, std::string& error) {
    std::string reason;
    void* address = library.FindSymbol(name, reason);
    if (address == nullptr) {
        error = std::string("找不到入口点") + name + "," + reason;
        return false;
    }
    entry = reinterpret_cast<TEntry>(address);
    return true;
}

// Keeps each entry point's name and the member that receives it on one line.
#define RESOLVE_ENTRY(name) Resolve(library, #name, functions.name, error)

bool ResolveAll(const TSharedLibrary& library, TScRFwt7Functions& functions, std::string& error) {
    return RESOLVE_ENTRY(OPEN_COM) && RESOLVE_ENTRY(CLOSE_COM) && RESOLVE_ENTRY(myRFGuestCard) &&
           RESOLVE_ENTRY(ReadCardID) && RESOLVE_ENTRY(WriteCardXX);
}

bool ResolveAll(const TSharedLibrary& library, TScRFwt8Functions& functions, std::string& error) {
    return RESOLVE_ENTRY(ReadSysPasCard);
}

#undef RESOLVE_ENTRY

} // namespace

template <typename TFunctions>
TVendorLibrary<TFunctions>::TVendorLibrary(const std::string& folder, std::string_view baseName, TLog log)
    : FileName(SharedLibraryFileName(baseName)), Path(folder + FileName), log_(log) {}

template <typename TFunctions> const TFunctions* TVendorLibrary<TFunctions>::Functions(bool LogFailure) {
    std::lock_guard lock(mutex_);
    if (library_) {
        return &functions_;
    }
    std::string error;
    std::optional<TSharedLibrary> library = TSharedLibrary::Load(Path, error);
    TFunctions functions;
    if (library && ResolveAll(*library, functions, error)) {
        library_ = std::move(library);
        functions_ = functions;
        return &functions_;
    }
    // The half-checked library, if any, is unloaded here, so a corrected copy is read afresh next time.
    // Said once, as soon as there is a log to take it.
    if (LogFailure && !failureLogged_) {
        failureLogged_ = Log("加载动态库" + EscapeForLog(FileName) + "失败:" + EscapeForLog(error));
    }
    return nullptr;
}

template class TVendorLibrary<TScRFwt7Functions>;
template class TVendorLibrary<TScRFwt8Functions>;

std::string LibraryFolder(std::string folder) {
    if (folder.empty()) {
        return "./";
    }
    if (folder.back() != '/' && folder.back() != '\\') {
        folder += '/';
    }
    return folder;
}
