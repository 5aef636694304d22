#include "common/DateTimeUnit.h"
#include "common/TextUnit.h"
#include "FixedClock.h"
#include "LogReader.h"
#include "records/LogFileUnit.h"
#include "TempFolder.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/resource.h>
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

// The log stays open between entries, yet whatever another program does to the file between two entries,
// the next entry lands in a file under the log's name, and a file moved away gets nothing more.
TEST(LogFileTest, AFileMovedDeletedOrReplacedBetweenEntriesIsNoticed) {
    namespace fs = std::filesystem;
    struct TRow {
        const char* name;
        std::function<void(const fs::path& path, const fs::path& aside)> act;
        std::vector<std::string> atPath;
        std::vector<std::string> aside;
    };
    const std::vector<TRow> rows = {
        {"deleted", [](const fs::path& path, const fs::path&) { fs::remove(path); }, {"two", "three"}, {}},
        {"moved away",
         [](const fs::path& path, const fs::path& aside) { fs::rename(path, aside); },
         {"two", "three"},
         {"one"}},
        {"replaced by another file",
         [](const fs::path& path, const fs::path& aside) {
             WriteFileBytes(aside, "");
             fs::rename(aside, path);
         },
         {"two", "three"},
         {}},
        {"moved away and back",
         [](const fs::path& path, const fs::path& aside) {
             fs::rename(path, aside);
             fs::rename(aside, path);
         },
         {"one", "two", "three"},
         {}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TTempFolder folder;
        const fs::path path = folder.Path() / "x.LOG";
        const fs::path aside = folder.Path() / "aside.LOG";
        TLogFile log(path.string());
        log.WriteLog("one");
        row.act(path, aside);
        log.WriteLog("two");
        log.WriteLog("three");
        EXPECT_EQ(ReadLogEntries(path), row.atPath);
        if (row.aside.empty()) {
            EXPECT_FALSE(fs::exists(aside));
        } else {
            EXPECT_EQ(ReadLogEntries(aside), row.aside);
        }
    }
}

// Each entry carries the clock's moment when it is written: a stamp kept from an earlier entry must not be
// reused a second later.
TEST(LogFileTest, TheTimeStampIsTheClocksCurrentTime) {
    TTempFolder folder;
    TFixedClock clock(EncodeDateTime(2026, 12, 16, 9, 0, 0));
    TLogFile log((folder.Path() / "x.LOG").string());
    log.WriteLog("first");
    clock.Set(EncodeDateTime(2026, 12, 16, 9, 0, 1));
    log.WriteLog("second");
    const std::string bytes = ReadFileBytes(log.FileName);
    EXPECT_EQ(bytes.substr(0, 20), "2026-12-16 09:00:00 ");
    EXPECT_NE(bytes.find("\r\n2026-12-16 09:00:01 second\r\n"), std::string::npos) << bytes;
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

TEST(LogFileTest, AnUnwritableFolderLosesTheEntryAndTheCallerGoesOn) {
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

// Text from a request or a peer, logged inside the program's own words, can never begin a line of its own.
TEST(LogFileTest, HostileOutsideTextStaysInsideItsEntry) {
    const struct {
        const char* Name;
        std::string Value;
        std::string Logged;
    } cases[] = {
        {"CR", "08\r08", "08\\r08"},
        {"LF", "08\n08", "08\\n08"},
        {"CR LF", "08\r\n08", "08\\r\\n08"},
        {"ESC", "\x1b[2J08", "\\x1b[2J08"},
        {"NUL",
         std::string("08\0"
                     "08",
                     5),
         "08\\x0008"},
        {"DEL", "08\x7f", "08\\x7f"},
        {"forged stamp", "&#13;&#10;2026-12-16 09:00:00 房间(0808)发卡成功", ""},
        {"decoded forged stamp", "\r\n2026-12-16 09:00:00 房间(0808)发卡成功",
         "\\r\\n2026-12-16 09:00:00 房间(0808)发卡成功"},
    };
    TTempFolder folder;
    const auto path = folder.Path() / "x.LOG";
    TLogFile log(path.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(path);
        log.WriteLog("房间(" + EscapeForLog(c.Value) + ")发卡成功");
        const std::string bytes = ReadFileBytes(path);
        EXPECT_EQ(bytes.find_first_of(std::string("\x1b\x7f\0", 3)), std::string::npos);
        EXPECT_EQ(bytes.find("\r\n"), bytes.size() - 2) << bytes; // one line, ended once
        const std::string expected = c.Logged.empty() ? c.Value : c.Logged;
        EXPECT_EQ(ReadLogEntries(path), std::vector<std::string>{"房间(" + expected + ")发卡成功"});
    }
}

TEST(LogFileTest, TheLogIsReadableByItsGroupAndNeverByOthers) {
    TTempFolder folder;
    const mode_t before = umask(0); // the mode asked for, not one the umask happens to make
    TLogFile((folder.Path() / "x.LOG").string()).WriteLog("a");
    {
        const TFixedClock clock(EncodeDateTime(2026, 12, 16, 9, 0, 0));
        TLogFile::Daily(folder.Path().string() + "/")->WriteLog("b");
    }
    umask(before);
    for (const char* name : {"x.LOG", "20261216.LOG"}) {
        struct stat info {};
        ASSERT_EQ(stat((folder.Path() / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0640u) << name;
    }
}

TEST(LogFileTest, TheDailyLogTurnsToTheNewDaysFileAtLocalMidnight) {
    TTempFolder folder;
    const std::string prefix = folder.Path().string() + "/";
    TFixedClock clock(EncodeDateTime(2026, 12, 16, 23, 59, 59));
    const auto log = TLogFile::Daily(prefix);
    EXPECT_EQ(log->FileName, prefix + "20261216.LOG");
    log->WriteLog("before");
    clock.Set(EncodeDateTime(2026, 12, 17, 0, 0, 0));
    log->WriteLog("after");
    EXPECT_EQ(log->CurrentFileName(), prefix + "20261217.LOG");
    EXPECT_EQ(ReadFileBytes(prefix + "20261216.LOG"), "2026-12-16 23:59:59 before\r\n");
    EXPECT_EQ(ReadFileBytes(prefix + "20261217.LOG"), "2026-12-17 00:00:00 after\r\n");

    // A week of running leaves a file for each day.
    for (int day = 18; day <= 22; ++day) {
        clock.Set(EncodeDateTime(2026, 12, day, 12, 0, 0));
        log->WriteLog("day " + std::to_string(day));
    }
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"20261216.LOG", "20261217.LOG", "20261218.LOG", "20261219.LOG",
                                            "20261220.LOG", "20261221.LOG", "20261222.LOG"}));
    EXPECT_EQ(ReadLogEntries(prefix + "20261222.LOG"), std::vector<std::string>{"day 22"});
}

TEST(LogFileTest, OldDailyFilesAreRemovedAtStartAndAtEachRolloverAndOtherFilesStay) {
    TTempFolder folder;
    const std::string prefix = folder.Path().string() + "/";
    for (const char* name :
         {"20261130.LOG", "20261209.LOG", "20261210.LOG", "20261215.LOG", "20261216.LOG", "20261217.LOG",
          "notes.txt", "20261301.LOG", "2026121.LOG", "20261201.log", "20261201.LOG.gz", "x20261201.LOG"}) {
        WriteFileBytes(prefix + name, "kept\r\n");
    }
    std::filesystem::create_directory(prefix + "20261101.LOG");
    const std::set<std::string> others = {"notes.txt",       "20261301.LOG",  "2026121.LOG", "20261201.log",
                                          "20261201.LOG.gz", "x20261201.LOG", "20261101.LOG"};
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    const auto with = [&](std::set<std::string> logs) {
        logs.insert(others.begin(), others.end());
        return logs;
    };

    TFixedClock clock(EncodeDateTime(2026, 12, 16, 8, 0, 0));
    const auto log = TLogFile::Daily(prefix);
    log->WriteLog("started");
    EXPECT_EQ(listing(), with({"20261130.LOG", "20261209.LOG", "20261210.LOG", "20261215.LOG", "20261216.LOG",
                               "20261217.LOG"}));
    // Seven days: today and the six before it.
    log->SetKeepDays(7);
    EXPECT_EQ(listing(), with({"20261210.LOG", "20261215.LOG", "20261216.LOG", "20261217.LOG"}));
    EXPECT_EQ(ReadLogEntries(prefix + "20261216.LOG"),
              (std::vector<std::string>{"kept", "started",
                                        "按 LogKeepDays=7 删除了2个旧日志文件: 20261130.LOG, 20261209.LOG"}));

    clock.Set(EncodeDateTime(2026, 12, 17, 0, 0, 1));
    log->WriteLog("next day");
    EXPECT_EQ(listing(), with({"20261215.LOG", "20261216.LOG", "20261217.LOG"}));
    EXPECT_EQ(
        ReadLogEntries(prefix + "20261217.LOG"),
        (std::vector<std::string>{"kept", "按 LogKeepDays=7 删除了1个旧日志文件: 20261210.LOG", "next day"}));
}

TEST(LogFileTest, RetentionOfZeroDaysKeepsEveryFile) {
    TTempFolder folder;
    const std::string prefix = folder.Path().string() + "/";
    WriteFileBytes(prefix + "20000101.LOG", "old\r\n");
    TFixedClock clock(EncodeDateTime(2026, 12, 16, 8, 0, 0));
    const auto log = TLogFile::Daily(prefix);
    log->SetKeepDays(0);
    log->SetKeepDays(-3);
    clock.Set(EncodeDateTime(2026, 12, 17, 8, 0, 0));
    log->WriteLog("next day");
    EXPECT_TRUE(std::filesystem::exists(prefix + "20000101.LOG"));
}

// A log that cannot be written says so on stderr, at most once a minute, with the number of entries lost;
// once it can be written again, the file itself records the gap.
TEST(LogFileTest, LostEntriesAreReportedOnStderrAtMostOnceAMinute) {
    TTempFolder folder;
    TFixedClock clock(EncodeDateTime(2026, 12, 16, 9, 0, 0));
    for (const std::string& path : {std::string("/dev/full"), (folder.Path() / "gone" / "x.LOG").string()}) {
        SCOPED_TRACE(path);
        TLogFile log(path);
        clock.Set(EncodeDateTime(2026, 12, 16, 9, 0, 0));
        ::testing::internal::CaptureStderr();
        log.WriteLog("one");
        log.WriteLog("two");
        clock.AddMinutes(1);
        log.WriteLog("three");
        log.WriteLog("four");
        const std::string reported = ::testing::internal::GetCapturedStderr();
        const std::string reason =
            path == "/dev/full" ? "No space left on device" : "No such file or directory";
        EXPECT_EQ(reported, "ostrel-doorlock: 无法写入日志文件 " + path + ": " + reason +
                                "，最近一分钟内丢失1条日志\n"
                                "ostrel-doorlock: 无法写入日志文件 " +
                                path + ": " + reason + "，最近一分钟内丢失2条日志\n");
    }

    // The folder comes back: the next entry is written, after a line that counts the lost ones.
    std::filesystem::create_directory(folder.Path() / "gone");
    TLogFile log((folder.Path() / "gone" / "x.LOG").string());
    ::testing::internal::CaptureStderr();
    std::filesystem::remove(folder.Path() / "gone");
    log.WriteLog("lost");
    log.WriteLog("lost too");
    std::filesystem::create_directory(folder.Path() / "gone");
    log.WriteLog("back");
    log.WriteLog("again");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadLogEntries(log.FileName),
              (std::vector<std::string>{"此前有2条日志因无法写入日志文件而丢失", "back", "again"}));
}

// What must reach the service's journal is said there once: by the log's echo while it echoes, else by
// itself.
TEST(LogFileTest, AReportedEntryReachesStderrOnceWhetherOrNotTheLogEchoes) {
    TTempFolder folder;
    TLogFile log((folder.Path() / "x.LOG").string());
    for (const bool withLog : {false, true}) {
        for (const bool echo : {false, true}) {
            SCOPED_TRACE(std::to_string(withLog) + std::to_string(echo));
            log.EchoToStandardError = echo;
            LogFile = withLog ? &log : nullptr;
            ::testing::internal::CaptureStderr();
            LogAndReport("记录库仍无法使用: disk I/O error");
            const std::string reported = ::testing::internal::GetCapturedStderr();
            LogFile = nullptr;
            EXPECT_EQ(reported, "ostrel-doorlock: 记录库仍无法使用: disk I/O error\n");
        }
    }
    EXPECT_EQ(ReadLogEntries(log.FileName),
              (std::vector<std::string>(2, "记录库仍无法使用: disk I/O error")));
}

// Entries written together share one stamp and one write: another thread's entry never comes between.
TEST(LogFileTest, EntriesWrittenTogetherStayTogether) {
    TTempFolder folder;
    TLogFile log((folder.Path() / "x.LOG").string());
    const auto pairs = [&log](const std::string& name) {
        for (int i = 0; i < 500; ++i) {
            log.WriteLog({name + " received " + std::to_string(i), name + " running " + std::to_string(i)});
        }
    };
    std::thread first(pairs, "first");
    std::thread second(pairs, "second");
    for (int i = 0; i < 500; ++i) {
        log.WriteLog("alone");
    }
    first.join();
    second.join();

    const std::vector<std::string> entries = ReadLogEntries(log.FileName);
    ASSERT_EQ(entries.size(), 2500u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t cut = entries[i].find(" received ");
        if (cut != std::string::npos) {
            ASSERT_LT(i + 1, entries.size());
            EXPECT_EQ(entries[i + 1], entries[i].substr(0, cut) + " running " + entries[i].substr(cut + 10));
        }
    }
}

// A write the disk cuts short (here a file size limit) keeps what got out: whole entries stay, the cut
// line is ended by the next write, and only the entries that did not get out are counted as lost.
TEST(LogFileTest, AWriteCutShortCountsOnlyTheEntriesThatDidNotGetOut) {
    TTempFolder folder;
    TFixedClock clock(EncodeDateTime(2026, 12, 16, 9, 0, 0));
    const std::string stamp = "2026-12-16 09:00:00 ";
    const std::string one = stamp + "one\r\n";
    const std::string two = stamp + "two\r\n";
    const auto notice = [&stamp](int lost) {
        return stamp + Utf8ToGbk("此前有" + std::to_string(lost) + "条日志因无法写入日志文件而丢失") + "\r\n";
    };
    const struct {
        const char* Name;
        rlim_t Limit;
        int Lost;
        std::string Kept;
    } cases[] = {
        {"inside the first", 10, 2, one.substr(0, 10) + "\r\n"},
        {"between the two", 25, 1, one},
        {"inside the second", 35, 1, one + two.substr(0, 10) + "\r\n"},
    };
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto path = folder.Path() / (std::string(c.Name) + ".LOG");
        TLogFile log(path.string());
        rlimit limit = saved;
        limit.rlim_cur = c.Limit;
        setrlimit(RLIMIT_FSIZE, &limit);
        // The loss also goes to stderr, which a captured stderr, itself a file, could not hold here.
        log.WriteLog({"one", "two"});
        setrlimit(RLIMIT_FSIZE, &saved);
        log.WriteLog("back");
        EXPECT_EQ(ReadFileBytes(path), c.Kept + notice(c.Lost) + stamp + "back\r\n");
    }
    std::signal(SIGXFSZ, SIG_DFL);
}

TEST(LogFileTest, TheFileIsNamedByTheStartDate) {
    EXPECT_EQ(LogFileNameFor("/srv/doorlock/", EncodeDateTime(2024, 5, 20, 23, 59, 59)),
              "/srv/doorlock/20240520.LOG");
}

} // namespace
