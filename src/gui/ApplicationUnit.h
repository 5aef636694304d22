#pragma once

#include <functional>
#include <string>
#include <vector>

class QApplication;
class TDoorlockServer;
class TLog;
class TSysOption;

// A fault that start-up found before opening the encoder. Text says what and why, for the log, the standard
// error and the error box; Box, when not empty, is what the box says instead.
struct TStartupProblem {
    std::string Text;
    std::string Box;
    // The folder or the listener's port is another's: the run ends, window or not, and the encoder stays
    // closed, since another server may be writing a card on it.
    bool EndsRun = false;
};

// Writes each problem to log and the standard error, one line each, and where a window is seen shows it
// in the error box, in order. Returns false when the run is to end before the encoder opens: when a problem
// ends every run, or when there is any and no window is seen (a service that cannot say why would look
// healthy); the last line then says that the program ends.
bool ReportStartupProblems(const std::vector<TStartupProblem>& problems, bool windowSeen, const TLog& log);

// Creates the main window over server (which its owner has started) and the system settings, calls created,
// shows the window and runs the event loop until the window has closed (closing asks for the password unless
// TMainForm::CloseBySystem closes it). Then calls closed while the window still shows the server, so that
// the owner's stop of the listener is seen in it, and frees the window.
void RunMainWindow(QApplication& app, TDoorlockServer& server, TSysOption& settings,
                   const std::function<void()>& created = {}, const std::function<void()>& closed = {});
