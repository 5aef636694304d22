// The libraries' route here: loaded into the process, or the vendor's Windows DLLs served by the bridge
// under Wine, whose calls the tables below make.
#include "common/TextUnit.h"
#include "encoder/RfBridgeUnit.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "encoder/SerialPortMapUnit.h"
#include "encoder/VendorLibraryUnit.h"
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

} // namespace

// The bridge once UseBridge gave one, and whether it has ended: an ended bridge leaves no libraries.
struct TVendorLibraries::TRoute {
    std::unique_ptr<TRfBridge> Bridge;
    bool BridgeEnded = false;
};

TVendorLibraries::TVendorLibraries(std::string folder, TLog log)
    : Folder(LibraryFolder(std::move(folder))), scRFwt7_(Folder, "scRFwt7", log),
      scRFwt8_(Folder, "scRFwt8", log), route_(std::make_unique<TRoute>()) {}

TVendorLibraries::~TVendorLibraries() {
    EndBridge();
}

const TScRFwt7Functions* TVendorLibraries::ScRFwt7() {
    if (route_->Bridge || route_->BridgeEnded) {
        return route_->Bridge ? &BridgeScRFwt7 : nullptr;
    }
    return scRFwt7_.Functions();
}

const TScRFwt7Functions* TVendorLibraries::ScRFwt7WithoutLog() {
    if (route_->Bridge || route_->BridgeEnded) {
        return route_->Bridge ? &BridgeScRFwt7 : nullptr;
    }
    return scRFwt7_.Functions(false);
}

const TScRFwt8Functions* TVendorLibraries::ScRFwt8() {
    if (route_->Bridge || route_->BridgeEnded) {
        return route_->Bridge ? &BridgeScRFwt8 : nullptr;
    }
    return scRFwt8_.Functions();
}

const std::string& TVendorLibraries::ScRFwt8FileName() const {
    static const std::string dll = "scRFwt8.dll";
    return route_->Bridge ? dll : scRFwt8_.FileName;
}

bool TVendorLibraries::Bridged() const {
    return route_->Bridge != nullptr;
}

std::string TVendorLibraries::DescribePortFailure(const std::string& PortName, int port) const {
    TRfBridge* bridge = route_->Bridge.get();
    if (bridge != nullptr && bridge->ProcessId() == 0) {
        return {};
    }
    // The device scRFwt.ini maps the port to; under Wine an unmapped port is switched off.
    return DescribeSerialPortFailure(PortName, port, SerialPortMapFile(Folder),
                                     bridge != nullptr ? TUnmappedPort::SwitchedOff
                                                       : TUnmappedPort::DefaultDevice);
}

bool TVendorLibraries::HasWindowsLibraries() const {
    std::error_code ignored;
    return std::filesystem::is_regular_file(Folder + "scRFwt7.dll", ignored);
}

bool TVendorLibraries::UseBridge(std::unique_ptr<TRfBridge> bridge) {
    TRfBridge* none = nullptr;
    if (route_->Bridge || !tableBridge.compare_exchange_strong(none, bridge.get())) {
        return false;
    }
    route_->Bridge = std::move(bridge);
    route_->BridgeEnded = false;
    return true;
}

void TVendorLibraries::EndBridge() {
    if (!route_->Bridge) {
        return;
    }
    route_->Bridge->Stop();
    TRfBridge* mine = route_->Bridge.get();
    tableBridge.compare_exchange_strong(mine, nullptr);
    route_->Bridge.reset();
    route_->BridgeEnded = true;
}

TRfBridge* TVendorLibraries::Bridge() const {
    return route_->Bridge.get();
}

TVendorBridgeRun::TVendorBridgeRun(TVendorLibraries& Libraries, const TOption* options, TLog log,
                                   const std::string& dataFolder, int stopFd)
    : libraries_(Libraries) {
    TVendorLibraries& libraries = libraries_;
    if (!libraries.HasWindowsLibraries()) {
        return;
    }
    auto bridge =
        std::make_unique<TRfBridge>(MakeWineLauncher(libraries.Folder, dataFolder, options, log, stopFd),
                                    BridgeLimits(dataFolder + "scRFwt.ini", log), log);
    TRfBridge* started = bridge.get();
    if (libraries.UseBridge(std::move(bridge))) {
        // The outcome is in the log; a bridge that does not start now is tried again at the first call.
        started->Start();
    }
}

TVendorBridgeRun::~TVendorBridgeRun() {
    libraries_.EndBridge();
}
