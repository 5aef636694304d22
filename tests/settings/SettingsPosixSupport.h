#pragma once

// What the tests of POSIX permissions need: the settings layer's behaviour under modes that bind.
#include <cerrno>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The unprivileged account that file permissions apply to when the tests run as root.
inline constexpr uid_t NobodyId = 65534;

// Runs Body where permission bits bind: directly for an ordinary user, in a child process switched to
// NobodyId when running as root (root writes through any mode bits). Returns Body's text, or nullopt when
// the child could not drop its privileges.
inline std::optional<std::string> RunUnprivileged(const std::function<std::string()>& Body) {
    if (geteuid() != 0) {
        return Body();
    }
    int channel[2];
    if (pipe(channel) != 0) {
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        if (setgroups(0, nullptr) != 0 || setgid(NobodyId) != 0 || setuid(NobodyId) != 0) {
            _exit(77);
        }
        std::string result;
        try {
            result = Body();
        } catch (const std::exception& error) {
            result = std::string("unexpected exception: ") + error.what();
        }
        const char* data = result.data();
        size_t left = result.size();
        while (left > 0) {
            const ssize_t n = write(channel[1], data, left);
            if (n <= 0) {
                _exit(1);
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(channel[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        result.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child process failed";
    }
    return result;
}
