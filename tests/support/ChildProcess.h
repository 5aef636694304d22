#pragma once

#include "WaitUntil.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// A program started for a test, in a process group of its own; the group (the program and whatever it
// started, e.g. the program runuser runs) is killed in the destructor if the program is still running.
class TChildProcess {
public:
    // blockedSignals: signals the program starts with blocked, as some launchers leave them. outputFile,
    // when given, receives both output streams, and the standard input is empty.
    TChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& extraEnvironment = {},
                  const std::vector<int>& blockedSignals = {}, const std::string& outputFile = {}) {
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
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        const int spawned =
            posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~TChildProcess() { Kill(); }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    void Signal(int number) const {
        if (!exitCode_) {
            kill(pid_, number);
        }
    }
    pid_t Pid() const { return pid_; }

    // Ends the program and its process group at once, unless it has ended already.
    void Kill() {
        if (pid_ > 0 && !exitCode_) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }

    // The exit code (128 + signal when killed by one), or nullopt while it still runs after the limit.
    std::optional<int> WaitForExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exitCode_) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exitCode_;
    }

    bool Running() { return !WaitForExit(std::chrono::milliseconds(0)).has_value(); }

    // Processor time used so far, from /proc.
    std::chrono::milliseconds CpuTime() const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Fields after the parenthesised name: state is field 3, utime 14 and stime 15.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long long ticks = 0;
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index >= 14) {
                ticks += std::stoll(field);
            }
        }
        return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};
