/*
 * Starts a program suspended, puts it in a job object and only then lets it run, so that ending
 * the job also ends what the program started. The process handle serves for waiting, the exit code
 * and the processor time, the job handle for killing. WaitForExit is the one place that stores
 * exitCode_; once it is set, Signal and Kill leave the job alone.
 */
#include "ChildProcess.h"
#include "WideCommandLine_win.h"

#include <stdexcept>
#include <windows.h>

namespace {

// SIGKILL's number, as the tests pass it on every system; Windows' C library names no such signal.
constexpr int KillSignal = 9;

// This process's environment with the extra NAME=VALUE entries, as CreateProcessW takes it.
std::wstring EnvironmentWith(const std::vector<std::string>& extra) {
    // Each entry ends with a zero and one more zero closes the block: A=1 and B=2 become A=1,
    // zero, B=2, zero, zero.
    std::wstring block;
    if (const LPWCH own = GetEnvironmentStringsW()) {
        // Stepping past each entry's zero lands on the next entry, or on the empty one that ends
        // the block.
        for (const wchar_t* entry = own; *entry != L'\0'; entry += wcslen(entry) + 1) {
            block.append(entry).push_back(L'\0');
        }
        FreeEnvironmentStringsW(own);
    }
    for (const std::string& entry : extra) {
        block.append(Wide(entry)).push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

} // namespace

struct TChildProcess::TProcess {
    HANDLE Process = nullptr;
    HANDLE Job = nullptr;
    int Id = -1;
};

TChildProcess::TChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& extraEnvironment,
                             const std::vector<int>& blockedSignals, const std::string& outputFile)
    : process_(std::make_unique<TProcess>()) {
    // Refused before any handle is opened, so the throw leaves nothing to close.
    if (!blockedSignals.empty()) {
        throw std::invalid_argument("a Windows program has no signals to start blocked: " + program);
    }
    std::wstring application = Wide(program);
    // Only the program's path gets backslashes; the arguments keep their slashes, which may mean
    // something else there.
    for (wchar_t& c : application) {
        c = c == L'/' ? L'\\' : c;
    }
    std::wstring line;
    AppendArgument(line, application);
    for (const std::string& argument : arguments) {
        AppendArgument(line, Wide(argument));
    }
    std::wstring environment = EnvironmentWith(extraEnvironment);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!outputFile.empty()) {
        // The handles must be inheritable for the child to use them; CreateProcessW below turns
        // inheritance on only when there is an output file.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
        out = CreateFileW(Wide(outputFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = out;
    }
    // The job takes whatever the program starts, so that a kill ends all of it.
    process_->Job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With this limit, closing the last handle to the job also ends the processes still in it.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(process_->Job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    const bool created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                                        !outputFile.empty(), CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                                        environment.data(), nullptr, &startup, &started);
    // Read at once, because the CloseHandle calls below may replace the last error.
    const DWORD error = GetLastError();
    // The child has inherited its own copies by now, so these are closed whether or not the start
    // succeeded.
    for (const HANDLE handle : {in, out}) {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    // A constructor that throws gets no destructor call, so the job is closed here.
    if (!created) {
        CloseHandle(process_->Job);
        throw std::runtime_error("cannot start " + program + ": error " + std::to_string(error));
    }
    // Must come before ResumeThread: a process started before the assignment would stay outside
    // the job.
    AssignProcessToJobObject(process_->Job, started.hProcess);
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    process_->Process = started.hProcess;
    process_->Id = static_cast<int>(started.dwProcessId);
}

TChildProcess::~TChildProcess() {
    Kill();
    // The handles are closed after Kill, which still needs both.
    CloseHandle(process_->Process);
    CloseHandle(process_->Job);
}

void TChildProcess::Signal(int number) const {
    if (number != KillSignal) {
        throw std::invalid_argument("Windows has no signal " + std::to_string(number) + " to send");
    }
    if (!exitCode_) {
        // The processes end with code 128 + 9 = 137, the same number the POSIX side reports for
        // SIGKILL.
        TerminateJobObject(process_->Job, 128 + KillSignal);
    }
}

int TChildProcess::Pid() const {
    return process_->Id;
}

void TChildProcess::Kill() {
    if (!exitCode_) {
        TerminateJobObject(process_->Job, 128 + KillSignal);
        // Termination is only requested above; after this wait the exit code is final and the
        // zero-limit call below can collect it.
        WaitForSingleObject(process_->Process, INFINITE);
        WaitForExit(std::chrono::milliseconds(0));
    }
}

std::optional<int> TChildProcess::WaitForExit(std::chrono::milliseconds limit) {
    if (!exitCode_ &&
        WaitForSingleObject(process_->Process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        // The code is read only after the wait succeeds, since a running process reports
        // STILL_ACTIVE instead.
        DWORD code = 0;
        GetExitCodeProcess(process_->Process, &code);
        exitCode_ = static_cast<int>(code);
    }
    return exitCode_;
}

std::chrono::milliseconds TChildProcess::CpuTime() const {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process_->Process, &created, &exited, &kernel, &user)) {
        return std::chrono::milliseconds(0);
    }
    const auto ticks = [](const FILETIME& time) {
        // A FILETIME is one 64-bit number in two halves; widening the high half before the shift
        // keeps its bits.
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return std::chrono::milliseconds((ticks(kernel) + ticks(user)) / 10000); // 100 ns units
}
