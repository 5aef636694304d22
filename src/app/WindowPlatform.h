#pragma once

#include <QByteArray>

// The window platforms Qt is to try, in order, when QT_QPA_PLATFORM chooses none: on Linux Wayland and X11
// where their display is named, on Windows the desktop where the process's window station can be seen (a
// service's cannot); "offscreen" last, so that a start without a display runs instead of aborting.
QByteArray DefaultWindowPlatforms();

// The main window shows: a console that was opened for this program alone (started from the Start menu) is
// closed, so that only the window stays on the desk. Nothing on Linux.
void LeaveOwnConsole();
