// The Windows twins of the POSIX mode tests: a file marked read-only refuses every writer, an
// administrator's too, while its folder takes new files.
#include "SettingsTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// The read-only attribute, set for the test's life and taken off again so that the folder can be removed.
class TReadOnlyMark {
public:
    explicit TReadOnlyMark(fs::path path) : path_(std::move(path)) {
        fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    ~TReadOnlyMark() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add, ignored);
    }
    TReadOnlyMark(const TReadOnlyMark&) = delete;
    TReadOnlyMark& operator=(const TReadOnlyMark&) = delete;

private:
    fs::path path_;
};

TEST_F(IniFileTest, ReadOnlyFileInWritableFolderIsRefused) {
    const std::string before = "[S]\r\nK=1\r\n";
    const std::string path = WithContent(before);
    const TReadOnlyMark readOnly(path);
    EXPECT_EQ(WriteOneKey(path), "Unable to write to " + path);
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_EQ(FolderListing(folder_.Path()), std::set<std::string>{"Option.ini"});
}

TEST_F(OptionTest, ReadOnlyOptionIniFailsAtTheFirstKeyAndStaysUnchanged) {
    const std::string path = WithFixture("clear_password.ini");
    const TReadOnlyMark readOnly(path);
    const std::string message = "Unable to write to " + path;
    EXPECT_EQ(SaveBothSettings(path), message + "|Old Secret\n" + message + "|87654321");
    EXPECT_EQ(Contents(), ReadFileBytes(SettingsFixture("clear_password.ini")));
    EXPECT_EQ(FolderListing(folder_.Path()), std::set<std::string>{"Option.ini"});
}

} // namespace
