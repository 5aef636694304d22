// The libraries' route on Windows: the vendor's DLLs loaded into the process from its folder, which open
// the COM ports themselves. No bridge lies between the tables and them.
#include "common/FileAccess.h"
#include "common/TextUnit.h"
#include "encoder/VendorLibraryUnit.h"

#include <type_traits>

// A table entry of another calling convention than the DLLs' corrupts the stack at each call, and only on
// 32-bit x86, where stdcall's callee removes the arguments: the types must be the stdcall ones exactly.
static_assert(std::is_same_v<decltype(TScRFwt7Functions::OPEN_COM), int32_t(__stdcall*)(int32_t)>);
static_assert(std::is_same_v<decltype(TScRFwt7Functions::CLOSE_COM), int32_t(__stdcall*)()>);
static_assert(std::is_same_v<decltype(TScRFwt7Functions::myRFGuestCard), int32_t(__stdcall*)(const char*)>);
static_assert(std::is_same_v<decltype(TScRFwt7Functions::ReadCardID), int32_t(__stdcall*)(char*)>);
static_assert(std::is_same_v<decltype(TScRFwt7Functions::WriteCardXX), int32_t(__stdcall*)(const char*)>);
static_assert(std::is_same_v<decltype(TScRFwt8Functions::ReadSysPasCard), const char*(__stdcall*)(int32_t)>);

// The DLLs are the process's own: nothing to hold between the tables and them.
struct TVendorLibraries::TRoute {};

TVendorLibraries::TVendorLibraries(std::string folder, TLog log)
    : Folder(LibraryFolder(std::move(folder))), scRFwt7_(Folder, "scRFwt7", log),
      scRFwt8_(Folder, "scRFwt8", log), route_(std::make_unique<TRoute>()) {}

TVendorLibraries::~TVendorLibraries() = default;

const TScRFwt7Functions* TVendorLibraries::ScRFwt7() {
    return scRFwt7_.Functions();
}

const TScRFwt7Functions* TVendorLibraries::ScRFwt7WithoutLog() {
    return scRFwt7_.Functions(false);
}

const TScRFwt8Functions* TVendorLibraries::ScRFwt8() {
    return scRFwt8_.Functions();
}

const std::string& TVendorLibraries::ScRFwt8FileName() const {
    return scRFwt8_.FileName;
}

bool TVendorLibraries::Bridged() const {
    return false;
}

std::string TVendorLibraries::DescribePortFailure(const std::string& PortName, int port) const {
    // The name comes from Option.ini as an editor left it.
    const std::string name = EscapeForLog(PortName);
    if (port < 1 || port > 9) {
        return "端口名" + name + "不是COM1到COM9之一，没有对应的设备";
    }
    // The DLL opens the port by its number, so that is the device to try.
    const std::string com = "COM" + std::to_string(port);
    const TOutcome opens = CheckDeviceOpens(com);
    if (opens) {
        return "串口" + name + "对应的设备" + com + "可以打开，串口设备无误: 请检查编码器的电源和连线";
    }
    return "串口" + name + "对应的设备" + com + "无法打开: " + EscapeForLog(opens.Why());
}

TVendorBridgeRun::TVendorBridgeRun(TVendorLibraries& Libraries, const TOption*, TLog, const std::string&, int)
    : libraries_(Libraries) {}

TVendorBridgeRun::~TVendorBridgeRun() = default;
