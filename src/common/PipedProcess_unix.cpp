/*
 * Starts a program with posix_spawnp and talks to it over two pipes. Start prepares the
 * descriptors, process group, signal state and environment, then keeps only our ends of the pipes
 * in the object. Read and Write wait with WaitForSocket before each transfer and loop until the
 * whole block has moved. WaitForExit reaps the program and stores its status, which turns Signal
 * into a no-op from then on; the group calls work apart from that status, since other members may
 * outlive the program.
 */
#include "common/PipedProcess.h"
#include "common/SocketReadiness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Rounded up so that a remainder of 0.3 ms waits 1 ms instead of spinning with 0. A deadline
// already past gives 0, which still lets the caller take what is ready; the cap of 1,000 seconds
// fits the int that poll takes.
std::chrono::milliseconds MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(1'000'000));
}

// Drops each inherited entry whose name appears in changes, then appends the changes that have a
// value. With PATH=/bin inherited, "PATH=/opt" replaces it, while a bare "PATH" only removes it.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> merged;
    // Without '=' find gives npos, so the whole entry is the name.
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = nameOf(text);
        if (std::none_of(changes.begin(), changes.end(),
                         [&](const std::string& change) { return nameOf(change) == name; })) {
            merged.push_back(text);
        }
    }
    for (const std::string& change : changes) {
        if (change.find('=') != std::string::npos) {
            merged.push_back(change);
        }
    }
    return merged;
}

// A write to a pipe whose reader has gone raises SIGPIPE for the writing thread: held back and taken away
// here, so that only the error remains.
ssize_t WriteWithoutSignal(int handle, const char* bytes, std::size_t count) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Looked up before the write: a SIGPIPE already waiting is not ours, and must not be swallowed
    // below.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t written = ::write(handle, bytes, count);
    const int error = errno;
    // Our own SIGPIPE has to be taken while it is still blocked, or restoring the mask would
    // deliver it. The zero timeout means this never waits.
    if (written < 0 && error == EPIPE && !alreadyPending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The calls since the write may have changed errno, and Write decides by it.
    errno = error;
    return written;
}

} // namespace

// All descriptors made here are either handed to the returned object or closed on the way out.
TResult<std::unique_ptr<TPipedProcess>> TPipedProcess::Start(const TOptions& options) {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; the dup2
    // copies made for the child do not carry the flag.
    if (options.Piped && (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)) {
        const std::string reason = std::string("pipe: ") + std::strerror(errno);
        // When only the second pipe failed, the first one is open and must be closed; ends never
        // made are still -1.
        for (int handle : {input[0], input[1], output[0], output[1]}) {
            if (handle >= 0) {
                ::close(handle);
            }
        }
        return Failure(reason);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.Piped) {
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!options.ErrorFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.ErrorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    // The listener's sockets, the log and the store stay ours, whatever their flags.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new group whose id is its own process id.
    posix_spawnattr_setpgroup(&attributes, options.ProcessGroup);
    // The program starts with the default signal handling and nothing blocked, whatever this process set.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The group and signal settings above take effect only with their flags set here.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // By convention argv[0] is the program itself. The strings must stay in place until the spawn,
    // because argv holds bare pointers into them; the same goes for environment and envp.
    std::vector<std::string> arguments{options.Program};
    arguments.insert(arguments.end(), options.Arguments.begin(), options.Arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = MergedEnvironment(options.Environment);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t id = -1;
    // The error number is the return value, not errno. A program name without a slash is searched
    // for in PATH.
    const int failed =
        ::posix_spawnp(&id, options.Program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends must go from this process: while we held output[1], Read would never see
    // the end of the output, and while we held input[0], Write would never get EPIPE.
    if (options.Piped) {
        ::close(input[0]);
        ::close(output[1]);
    }
    if (failed != 0) {
        if (options.Piped) {
            ::close(input[1]);
            ::close(output[0]);
        }
        return Failure(options.Program + ": " + std::strerror(failed));
    }
    std::unique_ptr<TPipedProcess> process(new TPipedProcess());
    process->id_ = id;
    process->group_ = options.ProcessGroup == 0 ? id : options.ProcessGroup;
    process->input_ = options.Piped ? input[1] : -1;
    process->output_ = options.Piped ? output[0] : -1;
    return process;
}

TPipedProcess::~TPipedProcess() {
    CloseInput();
    if (output_ >= 0) {
        ::close(output_);
    }
}

// On any result but Done, part of the block may already be in bytes, and the count is not
// reported. Without pipes output_ is -1, which poll ignores, so the call ends as TimedOut.
TPipedProcess::TTransfer TPipedProcess::Read(char* bytes, std::size_t count,
                                             std::chrono::steady_clock::time_point deadline) {
    while (count > 0) {
        const TResult<TSocketWait> ready = WaitForSocket(output_, false, MillisecondsUntil(deadline));
        if (!ready) {
            return TTransfer::Failed;
        }
        if (ready.Value() == TSocketWait::TimedOut) {
            return TTransfer::TimedOut;
        }
        const ssize_t got = ::read(output_, bytes, count);
        // A hang-up also counts as ready, so the end of the output arrives here as a read of 0
        // bytes.
        if (got == 0) {
            return TTransfer::Closed;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return TTransfer::Failed;
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return TTransfer::Done;
}

// A short write continues with the rest of the view. An empty block is Done at once, without
// touching the pipe.
TPipedProcess::TTransfer TPipedProcess::Write(std::string_view bytes,
                                              std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        const TResult<TSocketWait> ready = WaitForSocket(input_, true, MillisecondsUntil(deadline));
        if (!ready) {
            return TTransfer::Failed;
        }
        if (ready.Value() == TSocketWait::TimedOut) {
            return TTransfer::TimedOut;
        }
        const ssize_t written = WriteWithoutSignal(input_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return errno == EPIPE ? TTransfer::Closed : TTransfer::Failed;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return TTransfer::Done;
}

void TPipedProcess::CloseInput() {
    if (input_ >= 0) {
        ::close(input_);
        // Makes a second call harmless: the destructor calls this again, and the number may by
        // then belong to another file.
        input_ = -1;
    }
}

void TPipedProcess::Signal(int number) const {
    // Once reaped, the process id may be given to an unrelated process, so nothing is sent any
    // more.
    if (!status_) {
        ::kill(id_, number);
    }
}

// A negative id addresses the whole group.
void TPipedProcess::SignalGroup(int number) const {
    ::kill(-group_, number);
}

bool TPipedProcess::GroupAlive() const {
    // Signal 0 only tests for existence. An ended program that is not yet reaped still counts as a
    // member, so WaitForExit has to collect it before its own group can appear empty.
    return ::kill(-group_, 0) == 0;
}

// Looks at least once, even with a limit of 0. An empty result means the program is still running;
// a stored status is returned again without asking the system.
std::optional<int> TPipedProcess::WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(id_, &status, WNOHANG);
        if (done == id_) {
            status_ = status;
            break;
        }
        if (done < 0 && errno != EINTR) {
            // Not ours to wait for any more (reaped elsewhere): it has ended all the same.
            status_ = 0;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // The system offers no wait with a time limit for one child; a short pause between looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

// Takes the raw status of waitpid, not an exit code: on Linux 768 (3 << 8) reads as exit code 3,
// and 9 as signal 9.
std::string TPipedProcess::DescribeStatus(int status) {
    if (WIFEXITED(status)) {
        return "退出码" + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("信号") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ")";
    }
    return "状态" + std::to_string(status);
}
