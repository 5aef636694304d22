// Option.ini under a POSIX mode that binds, which the Windows build's files do not have.
#include "settings/IniFileUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "SettingsPosixSupport.h"
#include "SettingsTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST_F(OptionTest, ReadOnlyOptionIniFailsAtTheFirstKeyAndStaysUnchanged) {
    const std::string path = WithFixture("clear_password.ini");
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The folder is opened to every account, so that the refusal stems from the file's own mode.
    fs::permissions(folder_.Path(), fs::perms::all);
    // Root may write despite the mode bits, so the saves must run without its rights.
    const auto outcome = RunUnprivileged([&path] { return SaveBothSettings(path); });
    if (!outcome) {
        GTEST_SKIP() << "cannot drop root privileges here";
    }
    const std::string message = "Unable to write to " + path;
    // Both saves fail with the same message, and the password field still holds the fixture's
    // clear text, not a hash.
    EXPECT_EQ(*outcome, message + "|Old Secret\n" + message + "|87654321");
    EXPECT_EQ(Contents(), ReadFileBytes(SettingsFixture("clear_password.ini")));
    EXPECT_EQ(FolderListing(folder_.Path()), std::set<std::string>{"Option.ini"});
}

} // namespace
