#include "common/ServiceManager.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {

// systemd starts the program as it is (packaging/ostrel-doorlock.service): no entry of its own to run.
constexpr const char* NoServiceEntry =
    "Linux 没有 Windows 服务管理器: systemd 直接启动本程序(ostrel-doorlock.service)";

} // namespace

void NotifyServiceManager(const char* state) {
    // Errors are of no use to anyone here: without a listening manager there is nobody to tell.
    sd_notify(0, state);
}

bool StandardErrorIsJournal() {
    const char* const stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) {
        return false;
    }
    struct stat status {};
    return fstat(STDERR_FILENO, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

TResult<int> RunAsService(const TServiceRun&) {
    return Failure(NoServiceEntry);
}

bool RunsAsService() {
    return false;
}

TResult<std::string> RegisterService(const TServiceEntry&) {
    return Failure(NoServiceEntry);
}

TOutcome UnregisterService(const std::string&) {
    return Failure(NoServiceEntry);
}
