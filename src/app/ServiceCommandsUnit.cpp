#include "app/ServiceCommandsUnit.h"

#include "common/Platform.h"
#include "records/LogFileUnit.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

// The manager splits the command line as the C library does: a path with blanks in quotes.
std::string Quoted(const std::string& argument) {
    return "\"" + argument + "\"";
}

// The Win32 APIs take '/' between a path's parts, but a service's command line is read by people too.
std::string WindowsPath(std::string path) {
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

} // namespace

int RegisterDoorlockService(const TCommandLine& commandLine) {
    TServiceEntry entry;
    entry.Name = DoorlockServiceName;
    entry.DisplayName = DoorlockServiceDisplayName;
    entry.Description =
        "接收酒店管理系统的门锁请求(TCP端口见Option.ini的DoorlockPortNo)，通过RF发卡器写卡、读卡、清卡";
    entry.StartWithSystem = !commandLine.DemandStart;
    entry.CommandLine = Quoted(WindowsPath(ExecutableFolder() + "ostrel-doorlock.exe")) + " --service";
    if (!commandLine.Folder.empty()) {
        const TResult<std::string> existing = ExistingFolder(commandLine.Folder);
        if (!existing) {
            ReportOnStandardError("数据文件夹无法使用: " + existing.Why(), TReportLevel::Error);
            return 1;
        }
        std::string folder = WindowsPath(existing.Value());
        // A quoted path must not end in a backslash, which would escape the closing quote.
        if (folder.size() > 3 && folder.back() == '\\') {
            folder.pop_back();
        }
        entry.CommandLine += " --folder " + Quoted(folder);
    }
    const TResult<std::string> registered = RegisterService(entry);
    if (!registered) {
        ReportOnStandardError("无法注册服务" + entry.Name + ": " + registered.Why(), TReportLevel::Error);
        return 1;
    }
    if (const std::string& warning = registered.Value(); !warning.empty()) {
        ReportOnStandardError("服务" + entry.Name + "已注册，但服务管理器未接受其设置: " + warning,
                              TReportLevel::Warning);
    }
    std::printf("已注册服务%s: %s\n", entry.Name.c_str(), entry.CommandLine.c_str());
    return 0;
}

int UnregisterDoorlockService() {
    if (const TOutcome removed = UnregisterService(DoorlockServiceName); !removed) {
        ReportOnStandardError(std::string("无法删除服务") + DoorlockServiceName + ": " + removed.Why(),
                              TReportLevel::Error);
        return 1;
    }
    std::printf("已删除服务%s\n", DoorlockServiceName);
    return 0;
}
