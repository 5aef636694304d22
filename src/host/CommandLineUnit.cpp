/*
 * Turns the program's arguments into a TCommandLine and holds the help text. ReadCommandLine takes
 * the environment's folder first and then goes through the arguments from left to right, so a
 * folder option replaces it and the last of several wins. Help, version and the first error end
 * the reading at once, leaving later arguments unread; otherwise Action stays Run.
 */
#include "host/CommandLineUnit.h"

#include <string_view>
#include <utility>

TCommandLine ReadCommandLine(int Argc, const char* const Argv[], const char* EnvironmentFolder) {
    TCommandLine line;
    if (EnvironmentFolder != nullptr) {
        line.Folder = EnvironmentFolder;
    }
    // Returns a copy of line with the error set, so the checks below can return its result
    // directly.
    const auto wrong = [&line](std::string error) {
        line.Action = TCommandLine::TAction::Wrong;
        line.Error = std::move(error);
        return line;
    };
    for (int i = 1; i < Argc; ++i) {
        const std::string_view argument = Argv[i];
        // Order decides: "--help --bogus" gives Help, while "--bogus --help" gives Wrong.
        if (argument == "--help" || argument == "-h") {
            line.Action = TCommandLine::TAction::Help;
            return line;
        }
        if (argument == "--version") {
            line.Action = TCommandLine::TAction::Version;
            return line;
        }
        if (argument == "--folder") {
            if (i + 1 >= Argc) {
                return wrong("option '--folder' needs a value");
            }
            // Steps over the value too, and takes it as it stands: "--folder --help" names a
            // folder called --help.
            line.Folder = Argv[++i];
        } else if (argument.rfind("--folder=", 0) == 0) {
            // Nine is the length of "--folder=", so "--folder=data" leaves "data".
            line.Folder = std::string(argument.substr(9));
        } else if (!argument.empty() && argument.front() == '-') {
            return wrong("unknown option '" + std::string(argument) + "'");
        } else {
            return wrong("unexpected argument '" + std::string(argument) + "'");
        }
        // Only the two folder branches get here, so an empty environment value is not an error and
        // means the executable's folder.
        if (line.Folder.empty()) {
            return wrong("option '--folder' needs a folder, not an empty text");
        }
    }
    return line;
}

// The exit codes, default port and file names are plain text here and must be kept in step with
// the code by hand, such as 64 with ExitWrongCommandLine.
std::string ServerHelpText() {
    return "Usage: ostrel-doorlock [--folder DIR]\n"
           "\n"
           "The door-lock card interface server of the Ostrel hotel system. It listens for the hotel\n"
           "system's requests on DoorlockPortNo of Option.ini (8886 by default), drives the RF card encoder\n"
           "through the vendor libraries beside the program, and writes a daily log. It opens its window\n"
           "when a display is available and runs offscreen otherwise; SIGINT or SIGTERM shut it down in\n"
           "order.\n"
           "\n"
           "Options:\n"
           "  --folder DIR   the folder of the server's own files: Option.ini, the daily logs\n"
           "                 (yyyymmdd.LOG), Client.mdb, RecordJournal.db and scRFwt.ini (default: the\n"
           "                 folder of the program file; the environment variable DOORLOCK_FOLDER\n"
           "                 sets it too, and the option wins over it)\n"
           "  --help         print this text\n"
           "  --version      print the version\n"
           "\n"
           "Environment:\n"
           "  DOORLOCK_FOLDER   as --folder; the server passes its folder on to the encoder libraries\n"
           "                    in this variable, so they read scRFwt.ini there\n"
           "  QT_QPA_PLATFORM   the window platform; offscreen runs without a display\n"
           "  NOTIFY_SOCKET     set by systemd for a Type=notify service: the server says READY=1 once\n"
           "                    it listens and STOPPING=1 when it shuts down\n"
           "\n"
           "Exit status: 0 after an orderly shutdown (also by SIGINT or SIGTERM) and for --help and\n"
           "--version, 1 when start-up failed (the folder is missing, or without a window the listener\n"
           "could not start) or an error ended the program, 64 for a wrong command line.\n";
}
