#include "encoder/VendorLibraryUnit.h"

#include "common/TextUnit.h"
#include "records/LogFileUnit.h"

namespace {

template <typename TEntry> TOutcome Resolve(const TSharedLibrary& library, const char* name, TEntry& entry) {
    TResult<void*> address = library.FindSymbol(name);
    if (!address) {
        return Failure(std::string("找不到入口点") + name + "," + address.Why());
    }
    entry = reinterpret_cast<TEntry>(address.Value());
    return {};
}

// Keeps each entry point's name and the member that receives it on one line; the first that is missing
// gives the reason.
#define RESOLVE_ENTRY(name)                                                                                  \
    if (TOutcome resolved = Resolve(library, #name, functions.name); !resolved) {                            \
        return resolved;                                                                                     \
    }

TOutcome ResolveAll(const TSharedLibrary& library, TScRFwt7Functions& functions) {
    RESOLVE_ENTRY(OPEN_COM)
    RESOLVE_ENTRY(CLOSE_COM)
    RESOLVE_ENTRY(myRFGuestCard)
    RESOLVE_ENTRY(ReadCardID)
    RESOLVE_ENTRY(WriteCardXX)
    return {};
}

TOutcome ResolveAll(const TSharedLibrary& library, TScRFwt8Functions& functions) {
    RESOLVE_ENTRY(ReadSysPasCard)
    return {};
}

#undef RESOLVE_ENTRY

} // namespace

template <typename TFunctions>
TVendorLibrary<TFunctions>::TVendorLibrary(const std::string& folder, std::string_view baseName, TLog log)
    : FileName(SharedLibraryFileName(baseName)), Path(folder + FileName), log_(log) {}

template <typename TFunctions> const TFunctions* TVendorLibrary<TFunctions>::Functions(bool logFailure) {
    std::lock_guard lock(mutex_);
    if (library_) {
        return &functions_;
    }
    TResult<TSharedLibrary> library = TSharedLibrary::Load(Path);
    TFunctions functions;
    const TOutcome usable = library ? ResolveAll(library.Value(), functions) : TOutcome(library.Reason());
    if (usable) {
        library_ = std::move(library).Value();
        functions_ = functions;
        return &functions_;
    }
    // The half-checked library, if any, is unloaded here, so a corrected copy is read afresh next time.
    // Said once, as soon as there is a log to take it.
    if (logFailure && !failureLogged_) {
        failureLogged_ = Log("加载动态库" + EscapeForLog(FileName) + "失败:" + EscapeForLog(usable.Why()));
    }
    return nullptr;
}

// The member templates are defined in this source file, so both instances are made here for other
// files to link to.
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
