// What only Windows does to the file facilities: a file another program holds open refuses to be replaced.
#include "common/FileAccess.h"
#include "TempFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <windows.h>

namespace {

// Another program holds Option.ini open without sharing its deletion, as some editors and virus scanners
// do: the replacement is refused with the old content whole and nothing left beside, and goes through once
// the file is let go.
TEST(PlatformFilesWinTest, AFileHeldAgainstReplacingKeepsItsOldContentWhole) {
    const TTempFolder folder;
    const std::string path = folder.Folder() + "Option.ini";
    const auto to = [](const char* next) { return [next](std::string_view) { return std::string(next); }; };
    ASSERT_TRUE(ReplaceFileContent(path, to("[a]\r\nx=1\r\n")));
    const HANDLE held =
        CreateFileW((folder.Path() / "Option.ini").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReplaceFileContent(path, to("[a]\r\nx=2\r\n")));
    CloseHandle(held);
    EXPECT_EQ(ReadRegularFile(path).ValueOr(std::string("<none>")), "[a]\r\nx=1\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_TRUE(ReplaceFileContent(path, to("[a]\r\nx=2\r\n")));
    EXPECT_EQ(ReadRegularFile(path).ValueOr(std::string("<none>")), "[a]\r\nx=2\r\n");
}

} // namespace
