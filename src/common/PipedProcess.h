#pragma once

#include "common/ResultUnit.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Another program started by this process: its standard input and output on pipes to us (or, when not
// piped, both on /dev/null), its standard error shared with ours or appended to a file, no other descriptor
// of ours, in a process group of its own or in one given. Ending it is its owner's business: the destructor
// only closes the pipes.
class TPipedProcess {
public:
    struct TOptions {
        std::string Program;
        std::vector<std::string> Arguments;
        // NAME=value entries that replace or add to this process's environment; a bare NAME removes it.
        std::vector<std::string> Environment;
        // 0: a new group led by the program; otherwise the group to join.
        int ProcessGroup = 0;
        bool Piped = true;
        // Empty: our standard error; otherwise a file its standard error is appended to (made with mode
        // 0600).
        std::string ErrorFile;
    };
    // The started program (never null), or the system's reason when it could not be started.
    static TResult<std::unique_ptr<TPipedProcess>> Start(const TOptions& options);

    ~TPipedProcess();
    TPipedProcess(const TPipedProcess&) = delete;
    TPipedProcess& operator=(const TPipedProcess&) = delete;

    int Id() const { return id_; }

    enum class TTransfer { Done, TimedOut, Closed, Failed };
    // Reads exactly count bytes from its output by deadline; Closed when the output ends first.
    TTransfer Read(char* bytes, std::size_t count, std::chrono::steady_clock::time_point deadline);
    // Writes the whole block to its input by deadline (never a SIGPIPE); Closed when it has closed its input.
    TTransfer Write(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    // Its input ends: a program that reads it to the end then ends by itself.
    void CloseInput();

    // Sends a signal to the program, or to every process of its group.
    void Signal(int number) const;
    void SignalGroup(int number) const;
    // True while any process of the program's group is left.
    bool GroupAlive() const;
    // The program's exit status once it has ended, waiting up to limit; the program is reaped.
    std::optional<int> WaitForExit(std::chrono::milliseconds limit);
    // How it ended, in words ("exit code 3", "signal 9"), once WaitForExit gave a status.
    static std::string DescribeStatus(int status);

private:
    TPipedProcess() = default;

    int id_ = -1;
    int group_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::optional<int> status_;
};
