// Run by installer-test.sh inside the prefix the installer wrote to: the Option.ini it made holds what the
// server's own settings code writes on Windows.

#include "ServersOwnSettings.h"

#include <cstdlib>
#include <gtest/gtest.h>

TEST(InstalledSettingsTest, HoldEveryKeyAtItsDefaultAsTheServerWritesThem) {
    const char* const installed = std::getenv("DOORLOCK_INSTALLED_SETTINGS");
    ASSERT_NE(installed, nullptr) << "DOORLOCK_INSTALLED_SETTINGS names the installed Option.ini";
    ExpectTheServersOwnDefaults(installed);
}
