#pragma once

#include <optional>
#include <string>

namespace rfsim {

struct SimulatorOptions {
    std::string portPath;
    std::string controlPath; // empty: no control socket
    std::optional<std::string> cardId;
    std::optional<std::string> delayMs;
};

// Runs the encoder on a pseudo-terminal until SIGINT or SIGTERM. Returns the process's exit code.
int RunSimulator(const SimulatorOptions& options);

} // namespace rfsim
