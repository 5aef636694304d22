/*
 * Reads the simulator's command line and picks one of two runs: the simulator itself, or a client
 * that passes commands to a running one. One loop takes the arguments left to right, and options
 * that carry a value fill a SimulatorOptions. Help, version, a wrong argument and --send return
 * from inside the loop, so RunSimulator is reached only once every argument was accepted and a
 * port path is set.
 */
#include "ControlClient.h"
#include "SimulatorLoop.h"
#include "ToolCommandLine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kTool = "rf-encoder-sim";

constexpr const char* kUsage =
    "Usage: rf-encoder-sim --port PATH [--control SOCKET] [--card HEXID] [--delay MS]\n"
    "       rf-encoder-sim --send SOCKET [COMMAND WORDS...]\n"
    "\n"
    "The first form runs a simulated RF card encoder on a pseudo-terminal linked at PATH until\n"
    "SIGINT or SIGTERM. The second sends one control command (or each line of standard input)\n"
    "to a running simulator and prints the answers.\n"
    "Control commands: card HEXID | authcard HOTELID | remove | show | fail CODE | unplug | plug |\n"
    "                  delay MS\n"
    "\n"
    "  --port PATH      the link to the simulator's serial side, made at start and removed at the\n"
    "                   end; scRFwt.ini's [Ports] points the server's COMn at it\n"
    "  --control SOCKET the Unix socket that takes control commands (default: none)\n"
    "  --card HEXID     a blank guest card with that identifier on the encoder from the start\n"
    "                   (default: no card)\n"
    "  --delay MS       every card operation takes MS milliseconds (default: 0)\n"
    "  --send SOCKET    send the command words to the simulator at SOCKET and print its answers\n"
    "  --help           print this text\n"
    "  --version        print the version\n"
    "\n"
    "Exit status: 0 when stopped by a signal or every command was answered OK, 1 when a command was\n"
    "answered ERR or the simulator could not start, 2 when no simulator answered, 64 for a wrong\n"
    "command line.\n";

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    rfsim::SimulatorOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Arguments act in order: --bogus --help reports --bogus, while --help --bogus prints the
        // text and returns 0.
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--version") {
            return PrintVersion(kTool);
        }
        const bool takesValue = option == "--send" || option == "--port" || option == "--control" ||
                                option == "--card" || option == "--delay";
        if (!takesValue) {
            return UsageError(kTool, option.starts_with("-") ? UnknownOption(option)
                                                             : "unexpected argument '" + option + "'");
        }
        if (i + 1 >= args.size()) {
            return UsageError(kTool, MissingValue(option));
        }
        // Stepping i here makes the loop's own step land on the next option. The value is taken as
        // it stands, even with a leading dash.
        const std::string& value = args[++i];
        if (option == "--send") {
            // Everything after the socket is the command, options of the simulator included.
            if (i != 1) {
                // i is 1 only when --send was the first argument; with --port P --send S it is 3.
                return UsageError(kTool, "--send comes first and alone");
            }
            // Skips --send and the socket: --send S remove passes just remove, and --send S alone
            // passes an empty list.
            return rfsim::SendControlCommands(value, std::vector<std::string>(args.begin() + 2, args.end()));
        }
        // Values stay text here, and an option given twice keeps the last one.
        if (option == "--port") {
            options.portPath = value;
        } else if (option == "--control") {
            options.controlPath = value;
        } else if (option == "--card") {
            options.cardId = value;
        } else {
            options.delayMs = value;
        }
    }
    // An empty value for --port is refused like a missing option.
    if (options.portPath.empty()) {
        return UsageError(kTool, "--port is required");
    }
    return rfsim::RunSimulator(options);
}
