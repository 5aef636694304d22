#pragma once

#include "TempFolder.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

inline std::filesystem::path SettingsFixture(const std::string& name) {
    return std::filesystem::path(DOORLOCK_TEST_DATA) / "settings" / name;
}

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

// The names in a folder, to show that a failed or finished write leaves no temporary file behind.
inline std::set<std::string> FolderListing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}
