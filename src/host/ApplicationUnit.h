#pragma once

class QApplication;
class TBaseDoorlock;

// Makes Driver the current driver Doorlock, creates the main window, shows it and runs the event loop until
// the window has closed (closing asks for the password unless TMainForm::CloseBySystem closes it), then
// frees the window, which stops the listener; the window is freed also when the loop ends by an exception.
void RunMainWindow(QApplication& App, TBaseDoorlock* Driver);
