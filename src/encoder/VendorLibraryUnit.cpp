#include "encoder/VendorLibraryUnit.h"

#include "common/Platform.h"
#include "common/TextUnit.h"
#include "encoder/RfBridgeUnit.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "records/LogFileUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

namespace {

// The bridge the function tables below reach; plain function pointers carry no object of their own.
std::atomic<TRfBridge*> tableBridge{nullptr};

template <typename TCallType>
TRfBridge::TReply<typename TCallType::TResult>
CallBridge(const typename TCallType::TArguments& arguments = {}) {
    TRfBridge* bridge = tableBridge.load();
    return bridge != nullptr ? bridge->Call<TCallType>(arguments)
                             : TRfBridge::TReply<typename TCallType::TResult>{};
}

// The DLL's result code, or the driver's own code for a library the bridge could not load or a call the
// bridge could not complete.
template <typename TResult> int32_t CodeOf(const TRfBridge::TReply<TResult>& reply) {
    switch (reply.Outcome) {
    case TRfBridge::TOutcome::Answered:
        return reply.Result.Code;
    case TRfBridge::TOutcome::Unavailable:
        return LibraryUnavailableCode;
    default:
        return BridgeFailedCode;
    }
}

int32_t SCRFWT_STDCALL BridgeOPEN_COM(int32_t port) {
    return CodeOf(CallBridge<rfbridge::TOpenCom>({port}));
}

int32_t SCRFWT_STDCALL BridgeCLOSE_COM() {
    return CodeOf(CallBridge<rfbridge::TCloseCom>());
}

int32_t SCRFWT_STDCALL BridgeMyRFGuestCard(const char* guestCardData) {
    return CodeOf(CallBridge<rfbridge::TGuestCard>({guestCardData != nullptr ? guestCardData : ""}));
}

int32_t SCRFWT_STDCALL BridgeReadCardID(char* buffer) {
    const auto reply = CallBridge<rfbridge::TReadCardId>();
    // The caller's buffer as the DLL left its own: the text, and its NUL when there was room for one.
    const std::string& cardId = reply.Result.CardId;
    const std::size_t length = std::min(cardId.size(), CardIdBufferSize);
    std::memcpy(buffer, cardId.data(), length);
    if (length < CardIdBufferSize) {
        buffer[length] = '\0';
    }
    return CodeOf(reply);
}

int32_t SCRFWT_STDCALL BridgeWriteCardXX(const char* hotelId) {
    return CodeOf(CallBridge<rfbridge::TWriteCardXX>({hotelId != nullptr ? hotelId : ""}));
}

const char* SCRFWT_STDCALL BridgeReadSysPasCard(int32_t index) {
    const auto reply = CallBridge<rfbridge::TReadSysPasCard>({index});
    // Kept like the DLL's own text: until this thread's next call.
    thread_local std::string text;
    switch (reply.Outcome) {
    case TRfBridge::TOutcome::Answered:
        if (reply.Result.Null) {
            return nullptr;
        }
        text = reply.Result.Text;
        break;
    case TRfBridge::TOutcome::Unavailable:
        text = "Error: scRFwt8.dll not loaded";
        break;
    default:
        text = "Error: the encoder bridge failed";
        break;
    }
    return text.c_str();
}

const TScRFwt7Functions BridgeScRFwt7{&BridgeOPEN_COM, &BridgeCLOSE_COM, &BridgeMyRFGuestCard,
                                      &BridgeReadCardID, &BridgeWriteCardXX};
const TScRFwt8Functions BridgeScRFwt8{&BridgeReadSysPasCard};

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

std::string WithTrailingSeparator(std::string folder) {
    if (folder.empty()) {
        return "./";
    }
    if (folder.back() != '/' && folder.back() != '\\') {
        folder += '/';
    }
    return folder;
}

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

TVendorLibraries::TVendorLibraries(std::string folder, TLog log)
    : Folder(WithTrailingSeparator(std::move(folder))), scRFwt7_(Folder, "scRFwt7", log),
      scRFwt8_(Folder, "scRFwt8", log) {}

TVendorLibraries::~TVendorLibraries() {
    EndBridge();
}

const TScRFwt7Functions* TVendorLibraries::ScRFwt7() {
    if (bridge_ || bridgeEnded_) {
        return bridge_ ? &BridgeScRFwt7 : nullptr;
    }
    return scRFwt7_.Functions();
}

const TScRFwt7Functions* TVendorLibraries::ScRFwt7WithoutLog() {
    if (bridge_ || bridgeEnded_) {
        return bridge_ ? &BridgeScRFwt7 : nullptr;
    }
    return scRFwt7_.Functions(false);
}

const TScRFwt8Functions* TVendorLibraries::ScRFwt8() {
    if (bridge_ || bridgeEnded_) {
        return bridge_ ? &BridgeScRFwt8 : nullptr;
    }
    return scRFwt8_.Functions();
}

const std::string& TVendorLibraries::ScRFwt8FileName() const {
    static const std::string dll = "scRFwt8.dll";
    return bridge_ ? dll : scRFwt8_.FileName;
}

bool TVendorLibraries::HasWindowsLibraries() const {
    std::error_code ignored;
    return std::filesystem::is_regular_file(Folder + "scRFwt7.dll", ignored);
}

bool TVendorLibraries::UseBridge(std::unique_ptr<TRfBridge> Bridge) {
    TRfBridge* none = nullptr;
    if (bridge_ || !tableBridge.compare_exchange_strong(none, Bridge.get())) {
        return false;
    }
    bridge_ = std::move(Bridge);
    bridgeEnded_ = false;
    return true;
}

void TVendorLibraries::EndBridge() {
    if (!bridge_) {
        return;
    }
    bridge_->Stop();
    TRfBridge* mine = bridge_.get();
    tableBridge.compare_exchange_strong(mine, nullptr);
    bridge_.reset();
    bridgeEnded_ = true;
}

TVendorBridgeRun::TVendorBridgeRun(TVendorLibraries& Libraries, const TOption* Options, TLog log,
                                   const std::string& DataFolder, int StopFd)
    : libraries_(Libraries) {
    TVendorLibraries& libraries = libraries_;
    if (!libraries.HasWindowsLibraries()) {
        return;
    }
    auto bridge =
        std::make_unique<TRfBridge>(MakeWineLauncher(libraries.Folder, DataFolder, Options, log, StopFd),
                                    BridgeLimits(DataFolder + "scRFwt.ini", log), log);
    TRfBridge* started = bridge.get();
    if (libraries.UseBridge(std::move(bridge))) {
        // The outcome is in the log; a bridge that does not start now is tried again at the first call.
        started->Start();
    }
}

TVendorBridgeRun::~TVendorBridgeRun() {
    libraries_.EndBridge();
}
