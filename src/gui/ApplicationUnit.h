#pragma once

#include <functional>
#include <string>
#include <vector>

class QApplication;
class TBaseDoorlock;

// Called once the main window has been created and its listener has started or failed to (ListenerError
// empty when it listens). Returning false ends the run there: the window is freed without being shown.
using TMainWindowStarted = std::function<bool(const std::string& ListenerError)>;

// A fault that start-up found before opening the encoder. Text says what and why, for the log, the standard
// error and the error box; Box, when not empty, is what the box says instead.
struct TStartupProblem {
    std::string Text;
    std::string Box;
    // The folder or the listener's port is another's: the run ends, window or not, and the encoder stays
    // closed, since another server may be writing a card on it.
    bool EndsRun = false;
};

// Writes each problem to the log and the standard error, one line each, and where a window is seen shows it
// in the error box, in order. Returns false when the run is to end before the encoder opens: when a problem
// ends every run, or when there is any and no window is seen (a service that cannot say why would look
// healthy); the last line then says that the program ends.
bool ReportStartupProblems(const std::vector<TStartupProblem>& Problems, bool WindowSeen);

// Makes Driver the current driver Doorlock, creates the main window, calls Started, shows the window and
// runs the event loop until the window has closed (closing asks for the password unless
// TMainForm::CloseBySystem closes it), then frees the window, which stops the listener; the window is freed
// also when the loop ends by an exception.
void RunMainWindow(QApplication& App, TBaseDoorlock* Driver, const TMainWindowStarted& Started = {});
