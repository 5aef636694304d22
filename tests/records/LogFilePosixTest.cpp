// The daily log's cases that stand on POSIX: mode bits, the journal's stream, a file size limit.
#include "common/DateTimeUnit.h"
#include "common/TextUnit.h"
#include "FixedClock.h"
#include "LogReader.h"
#include "records/LogFileUnit.h"
#include "TempFolder.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(LogFileTest, AFolderWithoutTheRightToWriteLosesTheEntryAndTheCallerGoesOn) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "permission bits do not stop the superuser";
    }
    TTempFolder folder;
    const auto locked = folder.Path() / "locked";
    std::filesystem::create_directory(locked);
    chmod(locked.c_str(), 0500);
    TLogFile log((locked / "x.LOG").string());
    EXPECT_NO_THROW(log.WriteLog("lost"));
    EXPECT_FALSE(std::filesystem::exists(log.FileName));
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

// Where standard error is the service's journal (JOURNAL_STREAM names its device and inode), each line says
// its level in the prefix the journal reads; anywhere else lines stay plain.
TEST(LogFileTest, LinesOnStderrCarryTheirLevelOnlyWhenStderrIsTheJournal) {
    TTempFolder folder;
    const std::string path = (folder.Path() / "x.LOG").string();
    const struct {
        const char* Name;
        std::function<void()> Write;
        const char* Level;
        std::string Line;
    } writes[] = {
        {"an error", [] { LogAndReport("记录库仍无法使用: disk I/O\nerror", TReportLevel::Error); }, "<3>",
         "ostrel-doorlock: 记录库仍无法使用: disk I/O error\n"},
        {"a warning", [] { LogAndReport("记录库暂时无法使用", TReportLevel::Warning); }, "<4>",
         "ostrel-doorlock: 记录库暂时无法使用\n"},
        {"a notice", [] { LogAndReport("记录库已恢复", TReportLevel::Info); }, "<6>",
         "ostrel-doorlock: 记录库已恢复\n"},
        {"an entry echoed at start-up",
         [&path] {
             TLogFile log(path);
             log.EchoToStandardError = true;
             log.WriteLog("串口打开成功:COM1");
         },
         "<6>", "ostrel-doorlock: 串口打开成功:COM1\n"},
        {"a reported entry while the log echoes",
         [&path] {
             TLogFile log(path);
             log.EchoToStandardError = true;
             TLog(&log).WriteAndReport("记录库仍无法使用: disk I/O error", TReportLevel::Error);
         },
         "<3>", "ostrel-doorlock: 记录库仍无法使用: disk I/O error\n"},
        {"entries lost", [] { TLogFile("/dev/full").WriteLog("lost"); }, "<3>",
         "ostrel-doorlock: 无法写入日志文件 /dev/full: No space left on device，最近一分钟内丢失1条日志\n"},
    };
    enum TStream { Matching, OtherInode, Unset, Malformed };
    const struct {
        const char* Name;
        TStream Stream;
        bool Journal;
    } streams[] = {
        {"JOURNAL_STREAM names stderr", Matching, true},
        {"JOURNAL_STREAM names another stream", OtherInode, false},
        {"no JOURNAL_STREAM", Unset, false},
        {"JOURNAL_STREAM not device:inode", Malformed, false},
    };
    const char* const saved = std::getenv("JOURNAL_STREAM");
    const std::string savedValue = saved != nullptr ? saved : "";
    for (const auto& stream : streams) {
        for (const auto& write : writes) {
            SCOPED_TRACE(std::string(stream.Name) + ", " + write.Name);
            ::testing::internal::CaptureStderr();
            struct stat status {};
            fstat(STDERR_FILENO, &status); // the capture's file, as systemd's socket would be
            const std::string identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
            switch (stream.Stream) {
            case Matching:
                setenv("JOURNAL_STREAM", identity.c_str(), 1);
                break;
            case OtherInode:
                setenv("JOURNAL_STREAM",
                       (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1)).c_str(), 1);
                break;
            case Unset:
                unsetenv("JOURNAL_STREAM");
                break;
            case Malformed:
                setenv("JOURNAL_STREAM", (identity + "x").c_str(), 1);
                break;
            }
            write.Write();
            const std::string reported = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(reported, (stream.Journal ? write.Level : "") + write.Line);
        }
    }
    if (saved != nullptr) {
        setenv("JOURNAL_STREAM", savedValue.c_str(), 1);
    } else {
        unsetenv("JOURNAL_STREAM");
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

} // namespace
