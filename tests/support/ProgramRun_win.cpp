/*
 * Starts the program suspended, puts it in a job, lets it run and waits for its end or the limit.
 * Its output goes to two files in a temporary folder, which are read back once the inner block has
 * closed the handles. The job ends whatever is left in it, either at the limit or when its handle
 * closes.
 */
#include "ProgramRun.h"
#include "TempFolder.h"
#include "WideCommandLine_win.h"

#include <windows.h>

namespace {

// CreateProcessW passes on only handles marked inheritable, hence the TRUE in the attributes.
// Sharing for read and write lets others open the file while the child still holds it.
HANDLE Inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

class THandle {
public:
    explicit THandle(HANDLE handle) : handle_(handle) {}
    ~THandle() {
        // There are two failure values to leave out: CreateJobObjectW returns null, CreateFileW
        // returns INVALID_HANDLE_VALUE.
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

} // namespace

TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit) {
    const TTempFolder folder;
    TProgramRun run;
    {
        const THandle in(Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
        const THandle out(Inheritable(folder.Path() / "out", GENERIC_WRITE, CREATE_ALWAYS));
        const THandle err(Inheritable(folder.Path() / "err", GENERIC_WRITE, CREATE_ALWAYS));
        // The job takes whatever the program starts, so that a kill at the limit ends all of it.
        const THandle job(CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // With this limit, closing the last handle to the job kills its processes, so children
        // left behind by a program that ended in time go too.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

        std::wstring application = Wide(program);
        // Callers may join paths with '/', as RunRecordsTool does; "bin/tool" becomes "bin\tool".
        for (wchar_t& c : application) {
            c = c == L'/' ? L'\\' : c;
        }
        std::wstring line;
        // The program's own name comes first on the line, as argv[0]; CreateProcessW may write
        // into this buffer, so it has to be a mutable string.
        AppendArgument(line, application);
        for (const std::string& argument : arguments) {
            AppendArgument(line, Wide(argument));
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.Get();
        startup.hStdOutput = out.Get();
        startup.hStdError = err.Get();
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                            nullptr, nullptr, &startup, &process)) {
            run.Err = "cannot start " + program + ": error " + std::to_string(GetLastError());
            return run;
        }
        const THandle processHandle(process.hProcess);
        const THandle thread(process.hThread);
        // Joining the job comes before ResumeThread: a process started by the program earlier than
        // that would be outside the job and survive the kill.
        AssignProcessToJobObject(job.Get(), process.hProcess);
        ResumeThread(process.hThread);
        if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
            TerminateJobObject(job.Get(), 1);
            // TerminateJobObject does not wait for the processes to be gone, so this does, before
            // the output files are read.
            WaitForSingleObject(process.hProcess, INFINITE);
            run.TimedOut = true;
        }
        DWORD code = 0;
        // After a timeout the code would be the 1 given to TerminateJobObject; skipping it keeps
        // ExitCode at -1.
        if (!run.TimedOut && GetExitCodeProcess(process.hProcess, &code)) {
            run.ExitCode = static_cast<int>(code);
        }
    }
    run.Out = ReadFileBytes(folder.Path() / "out");
    run.Err = ReadFileBytes(folder.Path() / "err");
    return run;
}
