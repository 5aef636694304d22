#include "host/CommandLineUnit.h"

#include <string_view>
#include <utility>

TCommandLine ReadCommandLine(const std::vector<std::string>& arguments, const char* environmentFolder) {
    TCommandLine line;
    if (environmentFolder != nullptr) {
        line.Folder = environmentFolder;
    }
    const auto wrong = [&line](std::string error) {
        line.Action = TCommandLine::TAction::Wrong;
        line.Error = std::move(error);
        return line;
    };
    // One way to run at a time: --service with --register-service would leave one of them unsaid.
    std::string_view chosen;
    const auto choose = [&](TCommandLine::TAction action, std::string_view option) {
        if (!chosen.empty()) {
            return false;
        }
        chosen = option;
        line.Action = action;
        return true;
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            line.Action = TCommandLine::TAction::Help;
            return line;
        }
        if (argument == "--version") {
            line.Action = TCommandLine::TAction::Version;
            return line;
        }
        if (argument == "--folder") {
            if (i + 1 >= arguments.size()) {
                return wrong("option '--folder' needs a value");
            }
            line.Folder = arguments[++i];
        } else if (argument.rfind("--folder=", 0) == 0) {
            line.Folder = std::string(argument.substr(9));
        } else if (argument == "--no-window") {
            line.NoWindow = true;
            continue;
        } else if (argument == "--demand-start") {
            line.DemandStart = true;
            continue;
        } else if (argument == "--service" || argument == "--register-service" ||
                   argument == "--unregister-service") {
            const TCommandLine::TAction action = argument == "--service" ? TCommandLine::TAction::Service
                                                 : argument == "--register-service"
                                                     ? TCommandLine::TAction::RegisterService
                                                     : TCommandLine::TAction::UnregisterService;
            if (!choose(action, argument)) {
                return wrong("options '" + std::string(chosen) + "' and '" + std::string(argument) +
                             "' cannot be given together");
            }
            continue;
        } else if (!argument.empty() && argument.front() == '-') {
            return wrong("unknown option '" + std::string(argument) + "'");
        } else {
            return wrong("unexpected argument '" + std::string(argument) + "'");
        }
        if (line.Folder.empty()) {
            return wrong("option '--folder' needs a folder, not an empty text");
        }
    }
    if (line.DemandStart && line.Action != TCommandLine::TAction::RegisterService) {
        return wrong("option '--demand-start' belongs to '--register-service'");
    }
    return line;
}

std::string ServerHelpText() {
    return "Usage: ostrel-doorlock [--folder DIR] [--no-window]\n"
           "       ostrel-doorlock --service [--folder DIR]                          (Windows)\n"
           "       ostrel-doorlock --register-service [--folder DIR] [--demand-start] (Windows)\n"
           "       ostrel-doorlock --unregister-service                               (Windows)\n"
           "\n"
           "The door-lock card interface server of the Ostrel hotel system. It listens for the hotel\n"
           "system's requests on DoorlockPortNo of Option.ini (8886 by default), drives the RF card encoder\n"
           "through the vendor libraries beside the program, and writes a daily log. It opens its window\n"
           "when a display is available and runs offscreen otherwise; SIGINT or SIGTERM shut it down in\n"
           "order (on Windows Ctrl+C, Ctrl+Break or closing its console).\n"
           "\n"
           "Options:\n"
           "  --folder DIR   the folder of the server's own files: Option.ini, the daily logs\n"
           "                 (yyyymmdd.LOG), Client.mdb, RecordJournal.db and scRFwt.ini (default: the\n"
           "                 folder of the program file; the environment variable DOORLOCK_FOLDER\n"
           "                 sets it too, and the option wins over it)\n"
           "  --no-window    serve without a window even where one could be seen\n"
           "  --service      run as the Windows service OstrelDoorlock; only the service manager starts\n"
           "                 the program so (sc start OstrelDoorlock)\n"
           "  --register-service\n"
           "                 register the service OstrelDoorlock, started with the system, to run this\n"
           "                 program with --service and the folder given (made absolute); needs an\n"
           "                 administrator\n"
           "  --demand-start with --register-service: the service starts only when asked\n"
           "  --unregister-service\n"
           "                 stop the service OstrelDoorlock when it runs and remove it\n"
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
           "could not start), an error ended the program or the service could not be registered or\n"
           "removed, 64 for a wrong command line and for --service not started by the service manager.\n";
}

std::string ServiceUsageText() {
    return "ostrel-doorlock --service is started by the Windows service manager, not from a console:\n"
           "  ostrel-doorlock --register-service --folder DIR   registers the service (as an administrator)\n"
           "  sc start OstrelDoorlock                           starts it, sc stop OstrelDoorlock stops it\n"
           "  ostrel-doorlock --folder DIR --no-window          serves from this console; Ctrl+C stops it\n";
}
