#pragma once

#include <functional>
#include <string>

class QApplication;
class TBaseDoorlock;

// Called once the main window has been created and its listener has started or failed to (ListenerError
// empty when it listens). Returning false ends the run there: the window is freed without being shown.
using TMainWindowStarted = std::function<bool(const std::string& ListenerError)>;

// Makes Driver the current driver Doorlock, creates the main window, calls Started, shows the window and
// runs the event loop until the window has closed (closing asks for the password unless
// TMainForm::CloseBySystem closes it), then frees the window, which stops the listener; the window is freed
// also when the loop ends by an exception.
void RunMainWindow(QApplication& App, TBaseDoorlock* Driver, const TMainWindowStarted& Started = {});
