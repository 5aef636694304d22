/*
 * Starts a program with posix_spawn in a process group of its own and answers the later calls
 * through its pid. A child can be reaped only once, so WaitForExit and Kill both store the code in
 * exitCode_ and look there before waiting. Signal looks there too, since the pid of a reaped child
 * may pass to another process.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

struct TChildProcess::TProcess {
    pid_t Pid = -1;
};

TChildProcess::TChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& extraEnvironment,
                             const std::vector<int>& blockedSignals, const std::string& outputFile)
    : process_(std::make_unique<TProcess>()) {
    // The pointers in argv point into these strings, so args is complete before the first is taken
    // and stays alive until the spawn.
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child's own pid the group's id, which lets Kill address the group as -pid.
    short flags = POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
    if (!blockedSignals.empty()) {
        sigset_t mask;
        sigemptyset(&mask);
        for (const int number : blockedSignals) {
            sigaddset(&mask, number);
        }
        posix_spawnattr_setsigmask(&attributes, &mask);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // File actions run in the order added, so standard error joins the output file opened just
        // before.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    const int spawned =
        posix_spawn(&process_->Pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number; throwing here skips the destructor, and there is no
    // child to end.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program);
    }
}

TChildProcess::~TChildProcess() {
    Kill();
}

void TChildProcess::Signal(int number) const {
    if (!exitCode_) {
        kill(process_->Pid, number);
    }
}

int TChildProcess::Pid() const {
    return process_->Pid;
}

void TChildProcess::Kill() {
    const pid_t pid = process_->Pid;
    if (pid > 0 && !exitCode_) {
        // A negative pid addresses the whole group, so what the program started ends too.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by SIGKILL, number 9, gives 128 + 9 = 137.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

std::optional<int> TChildProcess::WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exitCode_) {
        int status = 0;
        const pid_t r = waitpid(process_->Pid, &status, WNOHANG);
        if (r == process_->Pid) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // The limit is looked at after waitpid, so a limit of 0 still polls once, as Running()
        // needs.
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exitCode_;
}

std::chrono::milliseconds TChildProcess::CpuTime() const {
    std::ifstream file("/proc/" + std::to_string(process_->Pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, utime 14 and stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    // The text starts just past the last parenthesis, at field 3, because the name itself may hold
    // spaces and parentheses.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stoll(field);
        }
    }
    // Multiplying first keeps parts of a second: 250 ticks at 100 per second give 2500 ms.
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}
