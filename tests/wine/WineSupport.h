#pragma once

#include "EndToEndSupport.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>

// Why Wine cannot run the bridge on this machine; empty when it can.
inline std::string WineUnavailable() {
    if (std::system("wine --version >/dev/null 2>&1") != 0) {
        return "wine does not run here (scripts/deps.sh installs it)";
    }
    return {};
}

// A runtime folder whose server reaches the stand-in libraries, built as 32-bit Windows DLLs, through the
// bridge under Wine. Its Wine prefix is a linked copy of the one the wine_prefix fixture made, so that no
// test pays for Wine's first start; with withPrefix false it has none, and the server's first start makes it.
inline void MakeBridgedFolder(const TRuntimeFolder& folder, const std::string& scRFwtIni,
                              bool withPrefix = true) {
    namespace fs = std::filesystem;
    const fs::path path = folder.Folder().Path();
    fs::copy_file(TRuntimeFolder::Bin() / "doorlock-rfbridge.exe", path / "doorlock-rfbridge.exe");
    for (const char* dll : {"scRFwt7.dll", "scRFwt8.dll"}) {
        fs::copy_file(fs::path(DOORLOCK_STAND_IN_DLLS) / dll, path / dll);
    }
    if (withPrefix && fs::exists(DOORLOCK_WINE_TEMPLATE)) {
        const std::string copy =
            "cp -al '" + std::string(DOORLOCK_WINE_TEMPLATE) + "' '" + (path / "wine").string() + "'";
        ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    }
    WriteFileBytes(path / "scRFwt.ini", scRFwtIni);
}

// The libraries of a bridged folder replaced by the hostile shims (tests/wine/hostile), each passing its
// calls on to the stand-in beside it; Complete false puts the scRFwt7.dll that lacks WriteCardXX. The shims
// do what the folder's hostile.cue says (HostileCue).
inline void UseHostileLibraries(const TRuntimeFolder& folder, bool Complete = true) {
    namespace fs = std::filesystem;
    const fs::path path = folder.Folder().Path();
    const fs::path standIns(DOORLOCK_STAND_IN_DLLS);
    for (const char* dll : {"scRFwt7.dll", "scRFwt8.dll"}) {
        fs::copy_file(standIns / dll, path / (std::string("stand-in-") + dll),
                      fs::copy_options::overwrite_existing);
        const bool incomplete = !Complete && std::string(dll) == "scRFwt7.dll";
        fs::copy_file(standIns / (incomplete ? "hostile-incomplete" : "hostile") / dll, path / dll,
                      fs::copy_options::overwrite_existing);
    }
}

// The shims' cues from now on, one a line ("ReadCardID hang", "DllMain crash once"; HostileScRFwt.cpp).
inline void HostileCue(const TRuntimeFolder& folder, const std::string& cues) {
    WriteFileBytes(folder.Folder().Path() / "hostile.cue", cues);
}

// The process id of the bridge the folder's log says runs now; 0 before the first.
inline int RunningBridgeId(const TRuntimeFolder& folder) {
    int id = 0;
    const std::regex started("编码器桥接程序已启动\\(进程号([0-9]+)\\).*");
    for (const std::string& entry : folder.LogEntries()) {
        std::smatch match;
        if (std::regex_match(entry, match, started)) {
            id = std::stoi(match[1]);
        }
    }
    return id;
}
