#pragma once

#include "common/SharedLibrary.h"
#include "encoder/scRFwt7.h"
#include "encoder/scRFwt8.h"
#include "records/LogFileUnit.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The entry points of scRFwt7, typed from its declarations.
struct TScRFwt7Functions {
    decltype(&::OPEN_COM) OPEN_COM = nullptr;
    decltype(&::CLOSE_COM) CLOSE_COM = nullptr;
    decltype(&::myRFGuestCard) myRFGuestCard = nullptr;
    decltype(&::ReadCardID) ReadCardID = nullptr;
    decltype(&::WriteCardXX) WriteCardXX = nullptr;
};

// The entry point of scRFwt8, typed from its declaration.
struct TScRFwt8Functions {
    decltype(&::ReadSysPasCard) ReadSysPasCard = nullptr;
};

// One vendor library, loaded from its folder at first use with every entry point checked. A failed attempt
// is tried again at the next use, so a library copied in later is picked up; only the first failure is
// logged, so a missing library leaves one entry per start and not one per request. Once loaded it stays
// until its owner goes.
template <typename TFunctions> class TVendorLibrary {
public:
    TVendorLibrary(const std::string& folder, std::string_view baseName, TLog log);
    TVendorLibrary(const TVendorLibrary&) = delete;
    TVendorLibrary& operator=(const TVendorLibrary&) = delete;

    // The entry points, or null when the library or one of its entry points is missing. Safe from any thread;
    // the table stays valid as long as this object.
    // LogFailure false: a failed attempt writes nothing at all.
    const TFunctions* Functions(bool logFailure = true);

    const std::string FileName;
    const std::string Path;

private:
    bool Log(std::string_view text) const { return log_.Write(text); }

    const TLog log_;
    std::mutex mutex_;
    std::optional<TSharedLibrary> library_;
    TFunctions functions_;
    bool failureLogged_ = false;
};

class TOption;
class TRfBridge;

// The folder with its trailing separator ("./" for none), as the libraries are looked for in it.
std::string LibraryFolder(std::string folder);

// The vendor libraries of one folder: scRFwt7 for the driver, scRFwt8 for the authorization-card read.
// How the tables reach the libraries is each platform's own (VendorLibraryRoute_unix.cpp / _win.cpp): on
// Windows the vendor's DLLs are loaded into the process; here libscRFwt7.so and libscRFwt8.so are, or, once
// UseBridge has been called, the vendor's Windows DLLs are served by the bridge under Wine: the same
// tables, whose entries then each make one call of the bridge.
class TVendorLibraries {
public:
    // folder holds the libraries; a missing trailing separator is added.
    // A library that cannot be loaded is said in log.
    TVendorLibraries(std::string folder, TLog log);
    ~TVendorLibraries();
    TVendorLibraries(const TVendorLibraries&) = delete;
    TVendorLibraries& operator=(const TVendorLibraries&) = delete;

    const TScRFwt7Functions* ScRFwt7();
    // For ClosePort, which writes nothing to the log.
    const TScRFwt7Functions* ScRFwt7WithoutLog();
    const TScRFwt8Functions* ScRFwt8();
    const std::string& ScRFwt8FileName() const;

    // True while the tables reach the libraries through a bridge: only then is a BridgeFailedCode the
    // bridge's own and not a library's.
    bool Bridged() const;
    // After OPEN_COM failed for PortName (port number `port`): one line naming what the libraries open for it
    // and why that does not open, or that it opens; empty when a bridge that is not running has said why
    // itself.
    std::string DescribePortFailure(const std::string& PortName, int port) const;

    // The Wine bridge, a Linux matter: the Windows build has none of the four below.
    // True when scRFwt7.dll lies in the folder: the server then goes through the bridge.
    bool HasWindowsLibraries() const;
    // From now on the libraries are reached through bridge. The tables hold plain function pointers, which
    // find their bridge through the process: one set of libraries at a time may use one; false when another
    // set already does.
    bool UseBridge(std::unique_ptr<TRfBridge> bridge);
    // Ends the bridge and the Wine processes it started; the libraries are unavailable afterwards.
    void EndBridge();
    TRfBridge* Bridge() const;

    const std::string Folder;

private:
    // What lies between the tables and the libraries, as each platform has it.
    struct TRoute;

    TVendorLibrary<TScRFwt7Functions> scRFwt7_;
    TVendorLibrary<TScRFwt8Functions> scRFwt8_;
    std::unique_ptr<TRoute> route_;
};

// The server's run of the libraries beside the executable. Here, when the vendor's DLLs lie there, the bridge
// serves them, with its Wine prefix and scRFwt.ini in DataFolder, and starts at once (Wine's first start is
// slow); when this goes, the bridge and the Wine processes it started end. StopFd, readable once a stop is
// asked, cuts Wine's first start short. On Windows the DLLs load into the process at their first use, and
// there is nothing to start.
class TVendorBridgeRun {
public:
    // Options, when given, name the port the bridge is to map; the bridge's outcomes go to log.
    TVendorBridgeRun(TVendorLibraries& Libraries, const TOption* options, TLog log,
                     const std::string& dataFolder, int stopFd = -1);
    ~TVendorBridgeRun();
    TVendorBridgeRun(const TVendorBridgeRun&) = delete;
    TVendorBridgeRun& operator=(const TVendorBridgeRun&) = delete;

private:
    TVendorLibraries& libraries_;
};
