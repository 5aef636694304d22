#include "common/DateTimeUnit.h"
#include "common/Win32Support_win.h"
#include "FixedClock.h"
#include "LogReader.h"
#include "records/LogFileUnit.h"
#include "TempFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Windows deletes no file marked read-only: the old log stays, and the log says why in the system's own
// words, which reach the GBK file whole rather than as the ANSI code page's bytes taken for UTF-8.
TEST(LogFileWinTest, AnOldLogMarkedReadOnlyStaysAndTheReasonIsReadable) {
    TTempFolder folder;
    const std::string prefix = folder.Path().string() + "/";
    const fs::path old = prefix + "20261201.LOG";
    WriteFileBytes(old, "kept\r\n");
    WriteFileBytes(prefix + "20261215.LOG", "kept\r\n");
    fs::permissions(old, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const TFixedClock clock(EncodeDateTime(2026, 12, 16, 8, 0, 0));
    const auto log = TLogFile::Daily(prefix);
    log->WriteLog("started");
    log->SetKeepDays(7);
    const std::vector<std::string> entries = ReadLogEntries(prefix + "20261216.LOG");
    fs::permissions(old, fs::perms::owner_write, fs::perm_options::add);

    EXPECT_TRUE(fs::exists(old));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "started");
    const std::string reason = ": " + SystemMessage(ERROR_ACCESS_DENIED);
    EXPECT_EQ(entries[1].rfind("无法删除旧日志文件 ", 0), 0u) << entries[1];
    EXPECT_NE(entries[1].find("20261201.LOG"), std::string::npos) << entries[1];
    ASSERT_GE(entries[1].size(), reason.size());
    EXPECT_EQ(entries[1].substr(entries[1].size() - reason.size()), reason) << entries[1];
}

} // namespace
