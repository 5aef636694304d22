#include "common/DateTimeUnit.h"
#include "LogReader.h"
#include "records/LogFileUnit.h"
#include "TempFolder.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(LogFileTest, EntriesAreStampedGbkLinesEndingInCrLf) {
    TTempFolder folder;
    TLogFile log((folder.Path() / "20240520.LOG").string());
    log.WriteLog("读卡成功，卡号为：31");
    log.WriteLog("");
    log.WriteLog("收到消息: \r\n<a/>");

    const std::string bytes = ReadFileBytes(log.FileName);
    const std::regex layout(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
        "\xB6\xC1\xBF\xA8\xB3\xC9\xB9\xA6\xA3\xAC\xBF\xA8\xBA\xC5\xCE\xAA\xA3\xBA"
        "31\r\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \r\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \xCA\xD5\xB5\xBD\xCF\xFB\xCF\xA2: \r\n<a/>\r\n");
    EXPECT_TRUE(std::regex_match(bytes, layout)) << bytes;
}

TEST(LogFileTest, AppendsToAnEarlierFileAndRecreatesADeletedOne) {
    TTempFolder folder;
    const auto path = folder.Path() / "x.LOG";
    WriteFileBytes(path, "earlier\r\n");
    TLogFile log(path.string());
    log.WriteLog("one");
    EXPECT_EQ(ReadFileBytes(path).rfind("earlier\r\n", 0), 0u);
    std::filesystem::remove(path);
    log.WriteLog("two");
    EXPECT_EQ(ReadLogEntries(path), std::vector<std::string>{"two"});
}

// Two rounds a second apart: a stamp kept from an earlier entry must not be reused in a later second.
TEST(LogFileTest, TheTimeStampIsTheCurrentLocalTime) {
    TTempFolder folder;
    TLogFile log((folder.Path() / "x.LOG").string());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(log.FileName);
        const std::string before = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
        log.WriteLog("now");
        const std::string after = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
        const std::string stamp = ReadFileBytes(log.FileName).substr(0, 19);
        EXPECT_LE(before, stamp);
        EXPECT_GE(after, stamp);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
}

TEST(LogFileTest, TwoThreadsLeaveEveryEntryWholeOnItsOwnLine) {
    TTempFolder folder;
    TLogFile log((folder.Path() / "x.LOG").string());
    const auto writer = [&log](const std::string& name) {
        for (int i = 0; i < 1000; ++i) {
            log.WriteLog(name + " entry " + std::to_string(i) + " 完成一次操作");
        }
    };
    std::thread first(writer, "first");
    std::thread second(writer, "second");
    first.join();
    second.join();

    const std::vector<std::string> entries = ReadLogEntries(log.FileName);
    ASSERT_EQ(entries.size(), 2000u);
    // The stamps follow the order of the entries in the file.
    const std::string bytes = ReadFileBytes(log.FileName);
    std::string previous;
    for (std::size_t line = 0; line < bytes.size(); line = bytes.find("\r\n", line) + 2) {
        const std::string stamp = bytes.substr(line, 19);
        EXPECT_LE(previous, stamp);
        previous = stamp;
    }
    const std::regex whole("(first|second) entry (\\d+) 完成一次操作");
    int next[2] = {0, 0};
    for (const std::string& entry : entries) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(entry, match, whole)) << entry;
        int& expected = next[match[1] == "first" ? 0 : 1];
        EXPECT_EQ(std::stoi(match[2]), expected++); // each thread's entries keep their order
    }
}

TEST(LogFileTest, AnUnwritableFolderLosesTheEntryQuietly) {
    TTempFolder folder;
    TLogFile missingFolder((folder.Path() / "no-such-folder" / "x.LOG").string());
    EXPECT_NO_THROW(missingFolder.WriteLog("lost"));
    EXPECT_FALSE(std::filesystem::exists(missingFolder.FileName));

    TLogFile isAFolder(folder.Path().string());
    EXPECT_NO_THROW(isAFolder.WriteLog("lost"));

    if (geteuid() != 0) { // permission bits do not stop the superuser
        const auto locked = folder.Path() / "locked";
        std::filesystem::create_directory(locked);
        chmod(locked.c_str(), 0500);
        TLogFile log((locked / "x.LOG").string());
        EXPECT_NO_THROW(log.WriteLog("lost"));
        EXPECT_FALSE(std::filesystem::exists(log.FileName));
    }
}

TEST(LogFileTest, TheFileIsNamedByTheStartDate) {
    EXPECT_EQ(LogFileNameFor("/srv/doorlock/", EncodeDateTime(2024, 5, 20, 23, 59, 59)),
              "/srv/doorlock/20240520.LOG");
}

} // namespace
