/*
 * Builds Qt's platform list from the display variables; closing a console has nothing to do here.
 */
#include "app/WindowPlatform.h"

#include <QtGlobal>

QByteArray DefaultWindowPlatforms() {
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    QByteArray platforms;
    if (wayland) {
        platforms += "wayland;";
    }
    // Wayland alone gives "wayland;xcb;offscreen".
    if (x11 || wayland) {
        platforms += "xcb;";
    }
    return platforms + "offscreen";
}

void LeaveOwnConsole() {}
