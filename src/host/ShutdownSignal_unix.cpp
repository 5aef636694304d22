#include "host/ShutdownSignalUnit.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <system_error>
#include <unistd.h>

namespace {

std::atomic<int> signalWriteFd{-1};

// The byte written is the signal's number, so the program can say which stop it was asked.
void OnShutdownSignal(int number) {
    const int savedErrno = errno;
    const int fd = signalWriteFd.load();
    if (fd >= 0) {
        const char byte = static_cast<char>(number);
        [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

TShutdownSignal::TShutdownSignal() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // Stored before the handlers are installed, so the first signal caught finds the pipe.
    signalWriteFd.store(writeFd_);

    struct sigaction action {};
    action.sa_handler = OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A client that goes away mid-answer must not end the program.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Comes last: a signal held back until now is delivered to the handler instead of ending the
    // process.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

TShutdownSignal::~TShutdownSignal() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signalWriteFd.store(-1);
    close(readFd_);
    close(writeFd_);
}

void TShutdownSignal::Acknowledge() const {
    char buffer[16];
    while (read(readFd_, buffer, sizeof buffer) > 0) {
        if (received_ == 0) {
            received_ = static_cast<unsigned char>(buffer[0]);
        }
    }
}

bool TShutdownSignal::Pending() const {
    pollfd ready{readFd_, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

void TShutdownSignal::Wait() const {
    pollfd ready{readFd_, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    Acknowledge();
}

int TShutdownSignal::Received() const {
    if (received_ == 0) {
        Acknowledge();
    }
    return received_;
}

void TShutdownSignal::AskByServiceManager(TServiceControl) const {
    const char byte = static_cast<char>(SIGTERM);
    [[maybe_unused]] const ssize_t n = write(writeFd_, &byte, 1);
}

std::string TShutdownSignal::Name(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "信号" + std::to_string(signal);
    }
}
