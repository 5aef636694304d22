/*
 * Plays the encoder on the master side of a pseudo-terminal, with one thread and one poll loop.
 * Bytes from the serial side pass through the frame parser into a queue of requests with due
 * times; when one falls due, the device executes it and the encoded reply waits in a buffer until
 * the terminal takes it. Control lines from a Unix socket or an interactive standard input act on
 * the same device object between those steps, so nothing needs a lock. Stop signals reach the loop
 * through a pipe. The set-up steps must all succeed before the loop starts, and the file names
 * they created are removed afterwards.
 */
#include "SimulatorLoop.h"

#include "EncoderDevice.h"
#include "RfFrame.h"
#include "ToolCommandLine.h"
#include "ToolJournalLevel.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace rfsim {
namespace {

using Clock = std::chrono::steady_clock;

// A frame whose rest has not come within this time was cut off.
constexpr std::chrono::milliseconds kInterFrameGap{100};
// Measured against the unfinished rest of the input, after the complete lines have been taken out.
constexpr std::size_t kMaxControlLine = 4096;
constexpr std::size_t kMaxControlClients = 32;
// Requests that arrive while this many wait are dropped, which bounds the queue when the delay is
// long.
constexpr std::size_t kMaxPendingRequests = 16;
// Replies nobody reads are dropped past this, as a cable without a listener loses them.
constexpr std::size_t kMaxUnreadOutput = 64 * 1024;

// Global because a signal handler gets no context of its own; both ends stay -1 until
// InstallSignals makes the pipe.
int signalPipe[2] = {-1, -1};

// Does nothing but write a byte, since few calls are allowed inside a signal handler. errno is put
// back because the interrupted code may be about to read it. A failed write on a full pipe loses
// nothing: one unread byte is enough to end the loop.
void OnStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void Log(const std::string& text, TToolLevel level = TToolLevel::Info) {
    std::fprintf(stderr, "%srf-encoder-sim: %s\n", ToolLevelPrefix(level).c_str(), text.c_str());
}

// Reads errno, so it must be called before another library call can overwrite the failed call's
// error.
std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Sole owner of a descriptor, closed on destruction; -1 stands for none. Declaring the moves rules
// out copies, so two objects cannot close the same number.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // Release empties the source before Reset runs, so moving an object onto itself closes
        // nothing and keeps the descriptor.
        Reset(other.Release());
        return *this;
    }
    ~FileDescriptor() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the caller must close it from then on.
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The flags already set are read first and kept; F_SETFL would otherwise replace them.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes as much as the descriptor takes now; false when it is broken.
bool Flush(int fd, std::string& pending) {
    while (!pending.empty()) {
        const ssize_t written = ::write(fd, pending.data(), pending.size());
        if (written > 0) {
            // After a short write the unsent rest moves to the front, so the next call goes on at
            // the right byte.
            pending.erase(0, static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            // A full descriptor counts as success with the rest still in pending: the caller waits
            // for POLLOUT and calls again.
            return written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

// One control connection. input holds a line not yet ended, output the replies not yet sent;
// closing means no more is read, but the client stays in the list until output is empty.
struct ControlClient {
    FileDescriptor fd;
    std::string input;
    std::string output;
    bool skippingLongLine = false;
    bool closing = false;
};

// Splits a control stream into lines and answers each; an overlong line gets one ERR and is skipped.
void AnswerLines(EncoderDevice& device, std::string& input, bool& skippingLongLine, std::string& output) {
    for (;;) {
        const std::size_t end = input.find('\n');
        if (end == std::string::npos) {
            break;
        }
        // This newline ends the overlong line: its last piece is thrown away and the line after it
        // is answered as usual.
        if (skippingLongLine) {
            skippingLongLine = false;
        } else {
            const std::string line = input.substr(0, end);
            const std::string answer = device.Control(line);
            Log("control: " + line + " -> " + answer);
            output += answer;
            output += '\n';
        }
        input.erase(0, end + 1);
    }
    // With 5000 bytes and no newline, one ERR is written, the bytes are dropped and the flag is
    // set. Later pieces of the same line are dropped without another ERR, so the memory held stays
    // bounded however long the line grows.
    if (input.size() > kMaxControlLine) {
        if (!skippingLongLine) {
            output += "ERR line longer than " + std::to_string(kMaxControlLine) + " bytes\n";
        }
        skippingLongLine = true;
        input.clear();
    }
}

// A request with the time its answer is due, counted from its arrival or from the end of the
// request before it.
struct PendingRequest {
    rfwire::Frame request;
    Clock::time_point due;
};

class Simulator {
public:
    explicit Simulator(const SimulatorOptions& options) : options_(options) {}
    ~Simulator() { RemoveLinks(); }

    // Returns the process's exit code: the usage error's code for a bad option, 1 when set-up
    // fails, 0 after the loop has ended.
    int Run() {
        using Setting = std::pair<const char*, std::optional<std::string>>;
        // The options go through the same command text a control client would send, so a delay of
        // 50 becomes "delay 50" and the device does the checking. This happens before anything is
        // created, so a bad value leaves nothing to remove.
        for (const auto& [command, value] :
             {Setting{"card", options_.cardId}, Setting{"delay", options_.delayMs}}) {
            if (value) {
                const std::string answer = device_.Control(std::string(command) + " " + *value);
                if (!answer.starts_with("OK")) {
                    return UsageError("rf-encoder-sim",
                                      "--" + std::string(command) + " " + *value + ": " + answer);
                }
            }
        }
        // Stops at the first step that fails. Signals come first, so a stop asked during set-up
        // waits in the pipe until the loop reads it. The port link comes last: it needs the
        // slave's name, and whoever finds it can open a terminal that is ready.
        if (!InstallSignals() || !OpenTerminal() || !OpenControlSocket() || !CreatePortLink()) {
            return 1;
        }
        Log("serial device " + options_.portPath + " -> " + slaveName_ +
            (options_.controlPath.empty() ? "" : ", control socket " + options_.controlPath));
        Loop();
        // Called here so that the names are gone before "stopped" is logged; the destructor's call
        // then finds both flags cleared.
        RemoveLinks();
        Log("stopped");
        return 0;
    }

private:
    bool InstallSignals() {
        // The pipe must exist before the handlers that write to it are installed. Non-blocking, so
        // a handler can never hang on a full pipe.
        if (::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            Log(SystemError("pipe"), TToolLevel::Error);
            return false;
        }
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        // A closed terminal window also ends the run cleanly, unless started under nohup.
        struct sigaction hangUp {};
        if (::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) {
            ::sigaction(SIGHUP, &action, nullptr);
        }
        // A control client that hangs up must not kill us; a background start must not stop us.
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGTTIN, SIG_IGN);
        ::signal(SIGTTOU, SIG_IGN);
        return true;
    }

    bool OpenTerminal() {
        // O_NOCTTY keeps the new terminal from becoming the simulator's controlling terminal. The
        // slave side can be opened only after grantpt and unlockpt.
        master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master_.Valid() || ::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0) {
            Log(SystemError("pseudo-terminal"), TToolLevel::Error);
            return false;
        }
        char name[256] = {};
        if (::ptsname_r(master_.Get(), name, sizeof name) != 0) {
            Log(SystemError("ptsname"), TToolLevel::Error);
            return false;
        }
        slaveName_ = name;
        // Holding the serial side open keeps the terminal alive while no library has it open, so a
        // client's close never turns into a hang-up on our side.
        slave_.Reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave_.Valid()) {
            Log(SystemError(slaveName_), TToolLevel::Error);
            return false;
        }
        termios settings{};
        // Raw mode lets binary frames through unchanged; the default mode would echo them back,
        // translate line ends and act on control characters.
        if (::tcgetattr(slave_.Get(), &settings) == 0) {
            ::cfmakeraw(&settings);
            ::tcsetattr(slave_.Get(), TCSANOW, &settings);
        }
        // Flush relies on this: a blocking write would stall the whole loop when nobody reads the
        // serial side.
        return SetNonBlocking(master_.Get());
    }

    bool OpenControlSocket() {
        if (options_.controlPath.empty()) {
            return true;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Uses >= because the closing zero needs a byte too: an array of 108 bytes holds a path of
        // at most 107. The copy below includes that zero.
        if (options_.controlPath.size() >= sizeof address.sun_path) {
            Log("control socket path too long: " + options_.controlPath, TToolLevel::Error);
            return false;
        }
        std::memcpy(address.sun_path, options_.controlPath.c_str(), options_.controlPath.size() + 1);
        struct stat existing {};
        if (::lstat(options_.controlPath.c_str(), &existing) == 0) {
            if (!S_ISSOCK(existing.st_mode)) {
                Log(options_.controlPath + " exists and is not a socket", TToolLevel::Error);
                return false;
            }
            // A socket's file outlives its process, so only a connection tells the two cases
            // apart: it succeeds while a simulator listens, and a failed one lets the name be
            // removed and bound again.
            FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (probe.Valid() &&
                ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                Log(options_.controlPath + " is in use by a running simulator", TToolLevel::Error);
                return false;
            }
            ::unlink(options_.controlPath.c_str()); // left behind by a simulator that was killed
        }
        listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener_.Valid() ||
            ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            Log(SystemError(options_.controlPath), TToolLevel::Error);
            return false;
        }
        // Set only once bind has created the file, so a failed bind never leads to removing a name
        // that is not ours, while a failed listen still cleans up.
        ownsSocket_ = true;
        if (::listen(listener_.Get(), 8) != 0) {
            Log(SystemError("listen"), TToolLevel::Error);
            return false;
        }
        return true;
    }

    bool CreatePortLink() {
        struct stat existing {};
        // lstat looks at the name itself, so a link whose terminal is gone is still seen as a link
        // and may be replaced; a real file or device is left alone.
        if (::lstat(options_.portPath.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
            Log(options_.portPath + " exists and is not a symbolic link", TToolLevel::Error);
            return false;
        }
        // Link under a temporary name and rename, so a stale link is replaced in one step.
        const std::string temporary = options_.portPath + ".tmp" + std::to_string(::getpid());
        ::unlink(temporary.c_str());
        if (::symlink(slaveName_.c_str(), temporary.c_str()) != 0) {
            Log(SystemError(options_.portPath), TToolLevel::Error);
            return false;
        }
        if (::rename(temporary.c_str(), options_.portPath.c_str()) != 0) {
            Log(SystemError(options_.portPath), TToolLevel::Error);
            ::unlink(temporary.c_str());
            return false;
        }
        // Set only after the rename, when the public name points to our terminal.
        ownsLink_ = true;
        return true;
    }

    // May be called more than once: each flag is cleared with its name, so a second call does
    // nothing.
    void RemoveLinks() {
        if (ownsLink_) {
            // Only our own link: another simulator may have taken the name over since.
            char target[256] = {};
            // readlink adds no closing zero, so the target is built from the returned length.
            const ssize_t length = ::readlink(options_.portPath.c_str(), target, sizeof target - 1);
            if (length > 0 && slaveName_ == std::string(target, static_cast<std::size_t>(length))) {
                ::unlink(options_.portPath.c_str());
            }
            ownsLink_ = false;
        }
        if (ownsSocket_) {
            ::unlink(options_.controlPath.c_str());
            ownsSocket_ = false;
        }
    }

    // Runs until a stop byte arrives or poll fails. Slots 0 to 3 of fds are the signal pipe, the
    // terminal, the listener and standard input; the clients follow from slot 4 in list order.
    void Loop() {
        // Standard input is a control source only when it is a terminal; a redirected one is never
        // read.
        const bool readStdin = ::isatty(STDIN_FILENO) == 1;
        bool stdinOpen = readStdin;
        std::string stdinInput;
        bool stdinSkipping = false;
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({signalPipe[0], POLLIN, 0});
            // POLLOUT is asked for only while a reply waits; a writable terminal would otherwise
            // wake poll at once, round after round.
            fds.push_back({master_.Get(), static_cast<short>(POLLIN | (toDevice_.empty() ? 0 : POLLOUT)), 0});
            // poll skips a negative descriptor, so an absent source keeps its slot and the indexes
            // below stay fixed.
            fds.push_back({listener_.Valid() ? listener_.Get() : -1, POLLIN, 0});
            fds.push_back({stdinOpen ? STDIN_FILENO : -1, POLLIN, 0});
            for (const ControlClient& client : clients_) {
                fds.push_back(
                    {client.fd.Get(), static_cast<short>(POLLIN | (client.output.empty() ? 0 : POLLOUT)), 0});
            }
            const int polled = ::poll(fds.data(), fds.size(), PollTimeout());
            // An interrupted poll is no error: the round goes on without looking at revents, and
            // the next poll sees the pipe.
            if (polled < 0 && errno != EINTR) {
                Log(SystemError("poll"), TToolLevel::Error);
                return;
            }
            if (polled > 0 && (fds[0].revents & POLLIN) != 0) {
                return;
            }
            if (polled > 0) {
                if ((fds[1].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0) {
                    ServeDevice(fds[1].revents);
                }
                if ((fds[2].revents & POLLIN) != 0) {
                    AcceptClients();
                }
                if (fds[3].revents != 0) {
                    stdinOpen = ReadStdin(stdinInput, stdinSkipping);
                }
                // A client accepted just above has no slot yet. With two polled clients and a
                // third new one, fds has 6 entries, so slots 4 and 5 are served and the third
                // waits for the next round. Nothing may leave the list before this loop ends, or
                // slots and clients would no longer match.
                auto client = clients_.begin();
                for (std::size_t i = 4; i < fds.size(); ++i, ++client) {
                    ServeClient(*client, fds[i].revents);
                }
                clients_.remove_if([](const ControlClient& c) { return c.closing && c.output.empty(); });
            }
            // Runs after timeouts as well as events. Quiet frames come first, so a request they
            // release can be answered in the same round if it is already due.
            FinishQuietFrame();
            AnswerDueRequests();
        }
    }

    // Milliseconds until the earlier of two deadlines, the first pending answer and the end of the
    // gap after a partial frame; -1, which waits without limit, when there is neither.
    int PollTimeout() const {
        std::optional<Clock::time_point> wake;
        if (!pending_.empty()) {
            wake = pending_.front().due;
        }
        if (parser_.HasPartial()) {
            const auto gapEnd = lastDeviceByte_ + kInterFrameGap;
            wake = wake ? std::min(*wake, gapEnd) : gapEnd;
        }
        if (!wake) {
            return -1;
        }
        // Rounded up: 0.4 ms left gives 1, where rounding down would give 0 and spin until the
        // time came. The cap keeps the value within int; waking early only starts another round.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    }

    void ServeDevice(short events) {
        if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::uint8_t buffer[4096];
            const ssize_t received = ::read(master_.Get(), buffer, sizeof buffer);
            if (received > 0) {
                // Restarts the gap. One read a round is enough, as poll reports the remaining
                // bytes again.
                lastDeviceByte_ = Clock::now();
                Accept(parser_.Feed(std::span(buffer, static_cast<std::size_t>(received))));
            } else if ((events & POLLIN) == 0) {
                // Cannot happen while we hold the serial side; never let it turn into a busy loop.
                ::usleep(10'000);
            }
        }
        if ((events & POLLOUT) != 0 && !Flush(master_.Get(), toDevice_)) {
            toDevice_.clear();
        }
    }

    void FinishQuietFrame() {
        // The gap is counted from the last byte received, not from the frame's first, so a slow
        // sender is not cut off while bytes keep coming. Frames that DropPartial returns pass the
        // same checks as others.
        if (parser_.HasPartial() && Clock::now() - lastDeviceByte_ >= kInterFrameGap) {
            Accept(parser_.DropPartial());
        }
    }

    // Queues the requests the device should act on, without executing them yet.
    void Accept(std::vector<rfwire::Frame> requests) {
        for (rfwire::Frame& request : requests) {
            if (!device_.Plugged()) {
                continue; // the cable is out: the request never reaches the device
            }
            if ((request.command & rfwire::kReplyFlag) != 0) {
                continue; // an answer looped back is nothing for the device to act on
            }
            if (pending_.size() >= kMaxPendingRequests) {
                Log("too many requests at once; dropped " + std::string(DescribeCommand(request.command)),
                    TToolLevel::Warning);
                continue;
            }
            // The device works through its requests one after another, each taking the delay.
            const auto start = pending_.empty() ? Clock::now() : std::max(Clock::now(), pending_.back().due);
            pending_.push_back({std::move(request), start + device_.Delay()});
        }
    }

    void AnswerDueRequests() {
        while (!pending_.empty() && pending_.front().due <= Clock::now()) {
            const rfwire::Frame request = std::move(pending_.front().request);
            pending_.pop_front();
            // Checked again because the cable may have been pulled during the delay; the request
            // is then dropped unexecuted.
            if (!device_.Plugged()) {
                continue;
            }
            const rfwire::Frame reply = device_.Execute(request);
            const auto result = rfwire::DecodeResult(reply.data);
            // The log shows -1 when the reply's data holds no result that can be decoded.
            Log(std::string(DescribeCommand(request.command)) + " -> " +
                std::to_string(result ? result->code : -1));
            if (const auto bytes = rfwire::EncodeFrame(reply)) {
                // Tested before the append, so the buffer may pass the limit by one reply; the
                // next reply then replaces everything unread.
                if (toDevice_.size() > kMaxUnreadOutput) {
                    toDevice_.clear();
                }
                toDevice_.append(bytes->begin(), bytes->end());
            }
        }
        // Tried at once rather than after another poll; what the terminal does not take stays for
        // POLLOUT.
        if (!toDevice_.empty() && !Flush(master_.Get(), toDevice_)) {
            toDevice_.clear();
        }
    }

    void AcceptClients() {
        // Takes every waiting connection; the listener is non-blocking, so accept4 fails once none
        // is left and ends the loop.
        for (;;) {
            FileDescriptor fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd.Valid()) {
                return;
            }
            if (clients_.size() >= kMaxControlClients) {
                const char refusal[] = "ERR too many control connections\n";
                // Sent without the closing zero. The connection closes as fd leaves scope, so a
                // refused client takes no place in the list.
                [[maybe_unused]] const ssize_t ignored = ::write(fd.Get(), refusal, sizeof refusal - 1);
                continue;
            }
            clients_.push_back(ControlClient{std::move(fd), {}, {}, false, false});
        }
    }

    void ServeClient(ControlClient& client, short events) {
        if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !client.closing) {
            char buffer[4096];
            const ssize_t received = ::read(client.fd.Get(), buffer, sizeof buffer);
            if (received > 0) {
                client.input.append(buffer, static_cast<std::size_t>(received));
                AnswerLines(device_, client.input, client.skippingLongLine, client.output);
            } else if (received == 0 || (errno != EAGAIN && errno != EINTR)) {
                client.closing = true;
            }
        }
        // Sends the answers made just above in the same round. When the connection is broken,
        // clearing output is what allows the loop to remove the client.
        if (!client.output.empty() && !Flush(client.fd.Get(), client.output)) {
            client.output.clear();
            client.closing = true;
        }
    }

    // False stops the watching of standard input for the rest of the run, at its end or on an
    // error, while the simulator goes on. With SIGTTIN ignored, a read from the background fails
    // and ends here too.
    bool ReadStdin(std::string& input, bool& skipping) {
        char buffer[4096];
        const ssize_t received = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (received < 0 && errno == EINTR) {
            return true;
        }
        if (received <= 0) {
            return false;
        }
        input.append(buffer, static_cast<std::size_t>(received));
        std::string output;
        AnswerLines(device_, input, skipping, output);
        // Answers go to standard output, while the log goes to standard error, so the two can be
        // redirected apart.
        std::fputs(output.c_str(), stdout);
        std::fflush(stdout);
        return true;
    }

    SimulatorOptions options_;
    EncoderDevice device_;
    FileDescriptor master_;
    FileDescriptor slave_;
    FileDescriptor listener_;
    std::string slaveName_;
    bool ownsLink_ = false;
    bool ownsSocket_ = false;
    rfwire::FrameParser parser_;
    // Has a meaning only while the parser holds a partial frame.
    Clock::time_point lastDeviceByte_ = Clock::now();
    std::deque<PendingRequest> pending_;
    std::string toDevice_;
    std::list<ControlClient> clients_;
};

} // namespace

int RunSimulator(const SimulatorOptions& options) {
    // The destructor removes the names already created when Run returns early from a failed
    // set-up.
    Simulator simulator(options);
    return simulator.Run();
}

} // namespace rfsim
