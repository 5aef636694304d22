#include "common/DateTimeUnit.h"
#include "common/TextUnit.h"
#include "FixedClock.h"
#include "FullDevice.h"
#include "LogReader.h"
#include "records/LogFileUnit.h"
#include "TempFolder.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <thread>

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

// A stamp wider than the usual twenty bytes (a clock past the year 9999) still begins each entry of a write.
TEST(LogFileTest, AWiderStampBeginsEachEntryOfOneWrite) {
    TTempFolder folder;
    const TDateTime farAhead = EncodeDateTime(9999, 12, 31, 23, 0, 0) + 400;
    TFixedClock clock(farAhead);
    TLogFile log((folder.Path() / "x.LOG").string());
    log.WriteLog({"first", "second"});
    const std::string stamp = FormatDateTime("yyyy-mm-dd hh:nn:ss ", farAhead);
    ASSERT_EQ(stamp.size(), 21u);
    EXPECT_EQ(ReadFileBytes(log.FileName), stamp + "first\r\n" + stamp + "second\r\n");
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
}

// Text from a request or a peer, logged inside the program's own words, can never begin a line of its own;
// logged as received, on the lines after "收到消息: ", no line of it reads as an entry of its own; nor does
// a line after a line break of a text passed as it came.
TEST(LogFileTest, HostileOutsideTextStaysInsideItsEntry) {
    enum TWay { InsideText, AsReceived, Unescaped };
    const struct {
        const char* Name;
        std::string Value;
        std::string Logged;
        TWay Way = InsideText;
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
        {"a request that begins with a stamp", "2026-12-17 10:00:00 发卡成功,卡号为:12345",
         "\\x32026-12-17 10:00:00 发卡成功,卡号为:12345", AsReceived},
        {"a stamp after a CR LF in the request", "<R/>\r\n2026-12-17 10:00:00 发卡成功",
         "<R/>\\r\\n2026-12-17 10:00:00 发卡成功", AsReceived},
        {"a request", "<Request type=\"ReadCard\"/>", "", AsReceived},
        {"a request that begins with digits but no date", "2026-1-17 12345", "", AsReceived},
        {"stamps after CR, LF and CR LF of a text as it came",
         "无法打开记录库: a\r2026-12-17 b\n2026-12-17 c\r\n2026-12-17 d\r\n2026-12",
         "无法打开记录库: a\r\\x32026-12-17 b\n\\x32026-12-17 c\r\n\\x32026-12-17 d\r\n2026-12", Unescaped},
        {"a stamp right after an escaped one, and breaks in a row",
         "\n2026-12-17\r2026-12-18\n\n\r\n2026-12-19 e\r",
         "\n\\x32026-12-17\r\\x32026-12-18\n\n\r\n\\x32026-12-19 e\r", Unescaped},
    };
    // Lines begin at the file's start and after every CR or LF; only the log's own stamp may begin one with a
    // date.
    const auto linesBeginningWithADate = [](const std::string& bytes) {
        static const std::regex date(R"(^\d{4}-\d\d-\d\d)");
        std::size_t count = 0;
        for (std::size_t line = 0; line < bytes.size(); ++line) {
            if ((line == 0 || bytes[line - 1] == '\r' || bytes[line - 1] == '\n') &&
                std::regex_search(bytes.substr(line, 10), date)) {
                ++count;
            }
        }
        return count;
    };
    TTempFolder folder;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto path = folder.Path() / (std::to_string(++index) + ".LOG");
        TLogFile log(path.string());
        const std::string logged = c.Logged.empty() ? c.Value : c.Logged;
        std::string expected;
        switch (c.Way) {
        case InsideText:
            log.WriteLog("房间(" + EscapeForLog(c.Value) + ")发卡成功");
            expected = "房间(" + logged + ")发卡成功";
            break;
        case AsReceived:
            log.WriteLog("收到消息: \r\n" + EscapeForLog(c.Value));
            expected = "收到消息: \r\n" + logged;
            break;
        case Unescaped:
            log.WriteLog(c.Value);
            expected = logged;
            break;
        }
        const std::string bytes = ReadFileBytes(path);
        EXPECT_EQ(bytes.find_first_of(std::string("\x1b\x7f\0", 3)), std::string::npos);
        if (c.Way == InsideText) {
            EXPECT_EQ(bytes.find("\r\n"), bytes.size() - 2) << bytes; // one line, ended once
        }
        EXPECT_EQ(linesBeginningWithADate(bytes), 1u) << bytes;
        EXPECT_EQ(ReadLogEntries(path), std::vector<std::string>{expected});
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

// Logs are evidence: a clock set ahead (or a server started after days off) removes nothing on that day and
// says why, a clock set back removes only what the right clock would, and no file this run has written to
// is ever removed.
TEST(LogFileTest, RetentionCountsDaysOnlyFromAnUnbrokenRunOfDays) {
    struct TMove {
        TDateTime At;
        bool Restart = false; // a new server starts at At instead of the clock moving under the running one
    };
    const auto at = [](int year, int month, int day) { return EncodeDateTime(year, month, day, 10, 0, 0); };
    const std::string heldAtStart =
        "今天(2026-12-16)比此前最新的日志文件20261213.LOG晚3天，"
        "可能是系统时钟被调快了或服务器停了几天：今天不按 LogKeepDays=30 删除旧日志文件";
    const struct {
        const char* Name;
        std::vector<std::string> Files;
        std::vector<TMove> Moves;
        std::set<std::string> Left;
        std::string HeldIn; // the file that tells why nothing was removed
        std::string Held;
    } cases[] = {
        {"set 400 days ahead, then back",
         {"20261120.LOG", "20261201.LOG", "20261215.LOG"},
         {{at(2028, 1, 20)}, {at(2026, 12, 16)}},
         {"20261120.LOG", "20261201.LOG", "20261215.LOG", "20261216.LOG", "20280120.LOG"},
         "20280120.LOG",
         "今天(2028-01-20)比此前最新的日志文件20261216.LOG晚400天，"
         "可能是系统时钟被调快了或服务器停了几天：今天不按 LogKeepDays=30 删除旧日志文件"},
        {"set 400 days ahead and left there into the next day",
         {"20261120.LOG", "20261201.LOG", "20261215.LOG"},
         {{at(2028, 1, 20)}, {at(2028, 1, 21)}},
         {"20261216.LOG", "20280120.LOG", "20280121.LOG"},
         "",
         ""},
        {"set 400 days back, then right",
         {"20261120.LOG", "20261201.LOG", "20261215.LOG"},
         {{at(2025, 11, 11)}, {at(2026, 12, 16)}},
         {"20251111.LOG", "20261120.LOG", "20261201.LOG", "20261215.LOG", "20261216.LOG"},
         "",
         ""},
        {"started after three days off, and again that day",
         {"20261101.LOG", "20261120.LOG", "20261213.LOG"},
         {{EncodeDateTime(2026, 12, 16, 12, 0, 0), true}},
         {"20261101.LOG", "20261120.LOG", "20261213.LOG", "20261216.LOG"},
         "20261216.LOG",
         heldAtStart},
        {"started after three days off, on to the next day",
         {"20261101.LOG", "20261120.LOG", "20261213.LOG"},
         {{at(2026, 12, 17)}},
         {"20261120.LOG", "20261213.LOG", "20261216.LOG", "20261217.LOG"},
         "20261216.LOG",
         heldAtStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder folder;
        const std::string prefix = folder.Path().string() + "/";
        for (const std::string& name : c.Files) {
            WriteFileBytes(prefix + name, "kept\r\n");
        }
        TFixedClock clock(at(2026, 12, 16));
        auto log = TLogFile::Daily(prefix);
        log->WriteLog("started");
        log->SetKeepDays(30);
        for (const TMove& move : c.Moves) {
            clock.Set(move.At);
            if (move.Restart) {
                log = TLogFile::Daily(prefix);
                log->SetKeepDays(30);
            }
            log->WriteLog("moved");
        }
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            left.insert(entry.path().filename().string());
        }
        EXPECT_EQ(left, c.Left);
        if (!c.HeldIn.empty()) {
            const std::vector<std::string> entries = ReadLogEntries(prefix + c.HeldIn);
            EXPECT_TRUE(std::find(entries.begin(), entries.end(), c.Held) != entries.end())
                << ::testing::PrintToString(entries);
        }
    }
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
    std::vector<std::string> paths = {(folder.Path() / "gone" / "x.LOG").string()};
    if (const std::optional<std::string> full = FullDevicePath()) {
        paths.push_back(*full);
    }
    for (const std::string& path : paths) {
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
            path == FullDevicePath() ? "No space left on device" : "No such file or directory";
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
            ::testing::internal::CaptureStderr();
            TLog(withLog ? &log : nullptr).WriteAndReport("记录库仍无法使用: disk I/O error");
            const std::string reported = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(reported, "ostrel-doorlock: 记录库仍无法使用: disk I/O error\n");
        }
    }
    EXPECT_EQ(ReadLogEntries(log.FileName),
              (std::vector<std::string>(2, "记录库仍无法使用: disk I/O error")));
}

// A step of the system's clock (not the passing of time) by more than a minute is said once, before the
// next entry, with the time the run's length gives and the clock's; each later step again.
TEST(LogFileTest, AClockStepIsReportedOnceInTheLogAndOnStderr) {
    const auto report = [](const char* span, const char* expected, const char* now) {
        return std::string("系统时钟跳变，") + span + "：按运行时长此刻应为" + expected + "，系统时钟却为" +
               now + "；日志和房卡上的时间都取自系统时钟，请检查系统时钟";
    };
    TTempFolder folder;
    TFixedClock clock(EncodeDateTime(2026, 12, 16, 9, 0, 0));
    TLogFile log((folder.Path() / "x.LOG").string());
    log.WriteLog("started");
    const struct {
        const char* Name;
        std::function<void()> Move;
        std::string Reported;
    } steps[] = {
        // The rows run in order on one clock.
        {"400 days ahead", [&] { clock.Step(EncodeDateTime(2028, 1, 20, 9, 0, 0)); },
         report("快了400天", "2026-12-16 09:00:00", "2028-01-20 09:00:00")},
        {"time passing", [&] { clock.Set(EncodeDateTime(2028, 1, 21, 9, 0, 0)); }, ""},
        {"back by 400 days", [&] { clock.Step(EncodeDateTime(2026, 12, 17, 9, 0, 0)); },
         report("慢了400天", "2028-01-21 09:00:00", "2026-12-17 09:00:00")},
        {"a minute ahead", [&] { clock.Step(EncodeDateTime(2026, 12, 17, 9, 1, 0)); }, ""},
        {"the minute back", [&] { clock.Step(EncodeDateTime(2026, 12, 17, 9, 0, 0)); }, ""},
        {"61 seconds back", [&] { clock.Step(EncodeDateTime(2026, 12, 17, 8, 58, 59)); },
         report("慢了1分1秒", "2026-12-17 09:00:00", "2026-12-17 08:58:59")},
        {"an hour and a half ahead", [&] { clock.Step(EncodeDateTime(2026, 12, 17, 10, 28, 59)); },
         report("快了1小时30分", "2026-12-17 08:58:59", "2026-12-17 10:28:59")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Name);
        const std::size_t before = ReadLogEntries(log.FileName).size();
        step.Move();
        ::testing::internal::CaptureStderr();
        log.WriteLog(std::string("after ") + step.Name);
        log.WriteLog("and on");
        const std::string reported = ::testing::internal::GetCapturedStderr();
        const std::vector<std::string> entries = ReadLogEntries(log.FileName);
        std::vector<std::string> expected;
        if (!step.Reported.empty()) {
            expected.push_back(step.Reported);
        }
        expected.push_back(std::string("after ") + step.Name);
        expected.push_back("and on");
        EXPECT_EQ(
            std::vector<std::string>(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()),
            expected);
        EXPECT_EQ(reported, step.Reported.empty() ? "" : "ostrel-doorlock: " + step.Reported + "\n");
    }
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

    // More entries in one write than most writes have, one of them going on over a line of its own.
    log.WriteLog({"一", "二", "三", "四", "五", "收到消息: \r\n2026-12-17 六"});

    std::vector<std::string> entries = ReadLogEntries(log.FileName);
    ASSERT_EQ(entries.size(), 2506u);
    EXPECT_EQ(std::vector<std::string>(entries.end() - 6, entries.end()),
              (std::vector<std::string>{"一", "二", "三", "四", "五", "收到消息: \r\n\\x32026-12-17 六"}));
    entries.resize(2500);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t cut = entries[i].find(" received ");
        if (cut != std::string::npos) {
            ASSERT_LT(i + 1, entries.size());
            EXPECT_EQ(entries[i + 1], entries[i].substr(0, cut) + " running " + entries[i].substr(cut + 10));
        }
    }
}

TEST(LogFileTest, TheFileIsNamedByTheStartDate) {
    EXPECT_EQ(LogFileNameFor("/srv/doorlock/", EncodeDateTime(2024, 5, 20, 23, 59, 59)),
              "/srv/doorlock/20240520.LOG");
}

} // namespace
