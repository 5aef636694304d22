#include "ControlClient.h"
#include "SimulatorLoop.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: rf-encoder-sim --port PATH [--control SOCKET] [--card HEXID] [--delay MS]\n"
    "       rf-encoder-sim --send SOCKET [COMMAND WORDS...]\n"
    "\n"
    "The first form runs a simulated RF card encoder on a pseudo-terminal linked at PATH until\n"
    "SIGINT or SIGTERM. The second sends one control command (or each line of standard input)\n"
    "to a running simulator and prints the answers.\n"
    "Control commands: card HEXID | authcard HOTELID | remove | show | fail CODE | unplug | plug |\n"
    "                  delay MS\n";

int UsageError(const std::string& message) {
    std::fprintf(stderr, "rf-encoder-sim: %s\n%s", message.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!args.empty() && args[0] == "--send") {
        if (args.size() < 2) {
            return UsageError("--send needs the control socket");
        }
        return rfsim::SendControlCommands(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }

    rfsim::SimulatorOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view option = args[i];
        if (i + 1 >= args.size()) {
            return UsageError("missing value after " + std::string(option));
        }
        const std::string& value = args[++i];
        if (option == "--port") {
            options.portPath = value;
        } else if (option == "--control") {
            options.controlPath = value;
        } else if (option == "--card") {
            options.cardId = value;
        } else if (option == "--delay") {
            options.delayMs = value;
        } else {
            return UsageError("unknown option " + std::string(option));
        }
    }
    if (options.portPath.empty()) {
        return UsageError("--port is required");
    }
    return rfsim::RunSimulator(options);
}
