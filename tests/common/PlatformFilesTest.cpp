#include "ChildProcess.h"
#include "common/ExclusiveLock.h"
#include "common/FileAccess.h"
#include "common/FileIdentity.h"
#include "common/OpenFileLimit.h"
#include "common/ProgramFolders.h"
#include "common/SharedLibrary.h"
#include "common/SpaceReserve.h"
#include "common/WatchedFile.h"
#include "DiskUsage.h"
#include "ProgramRun.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// A folder of the test's own under the system's temporary folder, its name in Chinese so that every path
// reaches the system through the wide API on Windows; gone with everything in it afterwards.
class PlatformFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  fs::path(u8"门锁测试-" + std::u8string(reinterpret_cast<const char8_t*>(
                                               std::to_string(std::random_device()()).c_str())));
        fs::create_directory(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string Path(const char* name) const {
        return Utf8(folder_ / fs::path(reinterpret_cast<const char8_t*>(name)));
    }
    std::string Folder() const { return Utf8(folder_); }
    static void Put(const std::string& path, const std::string& bytes) {
        std::ofstream(fs::path(reinterpret_cast<const char8_t*>(path.c_str())), std::ios::binary) << bytes;
    }
    static std::string Get(const std::string& path) {
        return ReadRegularFile(path).ValueOr(std::string("<none>"));
    }

    fs::path folder_;
};

TEST_F(PlatformFilesTest, AnExclusiveLockRefusesASecondHolderUntilTheFirstGoes) {
    for (const auto on : {TExclusiveLock::TOn::File, TExclusiveLock::TOn::Folder}) {
        SCOPED_TRACE(on == TExclusiveLock::TOn::File ? "file" : "folder");
        const std::string path = on == TExclusiveLock::TOn::File ? Path("记录.lock") : Folder();
        auto first = std::make_unique<TExclusiveLock>(path, on);
        ASSERT_TRUE(first->Held()) << first->Error();
        const TExclusiveLock second(path, on);
        EXPECT_FALSE(second.Held());
        EXPECT_TRUE(second.HeldByOther());
        first.reset();
        EXPECT_TRUE(TExclusiveLock(path, on).Held());
    }
    // A path that does not open is no lock held by another.
    const TExclusiveLock missing(Path("没有/x.lock"), TExclusiveLock::TOn::File);
    EXPECT_FALSE(missing.Held());
    EXPECT_FALSE(missing.HeldByOther());
    EXPECT_NE(missing.Error(), 0);
    EXPECT_FALSE(TExclusiveLock(Path("没有"), TExclusiveLock::TOn::Folder).Held());
}

// The second program of the lock tests, and a path as it takes it.
std::string LockTaker() {
    return ExecutableFolder() + DOORLOCK_LOCK_TAKER;
}
std::string Hex(const std::string& text) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : text) {
        hex += Digits[c >> 4];
        hex += Digits[c & 15];
    }
    return hex;
}

// What a second program meets, as a second server on the same folder would: refused while this one holds the
// lock, and given it once this one lets go; the lock goes with the program that held it.
TEST_F(PlatformFilesTest, AnotherProgramIsRefusedTheLockWhileItIsHeld) {
    const auto otherProgram = [](const std::string& path, const char* on) {
        return RunProgram(LockTaker(), {"take", on, Hex(path)}, std::chrono::seconds(30));
    };
    for (const auto on : {TExclusiveLock::TOn::File, TExclusiveLock::TOn::Folder}) {
        const char* const name = on == TExclusiveLock::TOn::File ? "file" : "folder";
        SCOPED_TRACE(name);
        const std::string path = on == TExclusiveLock::TOn::File ? Path("记录.lock") : Folder();
        auto held = std::make_unique<TExclusiveLock>(path, on);
        ASSERT_TRUE(held->Held()) << held->Error();
        const TProgramRun refused = otherProgram(path, name);
        EXPECT_EQ(refused.ExitCode, 1) << refused.Out << refused.Err;
        held.reset();
        const TProgramRun taken = otherProgram(path, name);
        EXPECT_EQ(taken.ExitCode, 0) << taken.Out << taken.Err;
        EXPECT_TRUE(TExclusiveLock(path, on).Held());
    }
}

// A server killed outright (SIGKILL, the task manager's end of a process) leaves no lock behind: the next
// start on the same folder is not refused.
TEST_F(PlatformFilesTest, TheLockOfAKilledProgramGoesWithIt) {
    for (const auto on : {TExclusiveLock::TOn::File, TExclusiveLock::TOn::Folder}) {
        const char* const name = on == TExclusiveLock::TOn::File ? "file" : "folder";
        SCOPED_TRACE(name);
        const std::string path = on == TExclusiveLock::TOn::File ? Path("记录.lock") : Folder();
        const std::string said = Path("said");
        TChildProcess holder(LockTaker(), {"hold", name, Hex(path)}, {}, {}, said);
        ASSERT_TRUE(
            WaitUntil([&] { return Get(said) == "held\n" || Get(said) == "held\r\n" || !holder.Running(); },
                      std::chrono::seconds(30)))
            << Get(said);
        ASSERT_TRUE(holder.Running()) << Get(said);
        EXPECT_TRUE(TExclusiveLock(path, on).HeldByOther());
        holder.Kill();
        EXPECT_TRUE(TExclusiveLock(path, on).Held());
    }
}

// Another reader of the file (a second program, an editor) finds the old content or the new, whole, at every
// moment of a replacement, and never no file at all.
TEST_F(PlatformFilesTest, AReaderNeverSeesAFileHalfReplacedOrMissing) {
    const std::string path = Path("Option.ini");
    const std::string contents[] = {std::string(1 << 20, 'a'), std::string((1 << 20) + 4096, 'b')};
    ASSERT_TRUE(ReplaceFileContent(path, [&](std::string_view) { return contents[0]; }));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::string> wrong;
    std::thread reader([&] {
        while (!done.load() || reads.load() < 10) {
            const TResult<std::string, TFileRead> seen = ReadRegularFile(path);
            if (!seen) {
                wrong.emplace_back("no file: " + seen.Why());
            } else if (seen.Value() != contents[0] && seen.Value() != contents[1]) {
                wrong.push_back(std::to_string(seen.Value().size()) + " bytes");
            }
            ++reads;
        }
    });
    int replaced = 0;
    for (int i = 1; i <= 40; ++i) {
        replaced += ReplaceFileContent(path, [&](std::string_view) { return contents[i % 2]; }) ? 1 : 0;
    }
    done = true;
    reader.join();
    EXPECT_EQ(replaced, 40);
    EXPECT_EQ(wrong, std::vector<std::string>{}) << "in " << reads.load() << " reads";
    EXPECT_TRUE(Get(path) == contents[0]) << Get(path).size() << " bytes";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(PlatformFilesTest, ReplacingAFileSwapsItWholeAndLeavesNothingBeside) {
    const std::string path = Path("Option.ini");
    std::vector<std::string> seen;
    const auto to = [&seen](std::string next) {
        return [&seen, next](std::string_view old) {
            seen.emplace_back(old);
            return next;
        };
    };
    ASSERT_TRUE(ReplaceFileContent(path, to("[a]\r\nx=1\r\n")));
    const TFileIdentity before = FileIdentity(path).Value();
    ASSERT_TRUE(ReplaceFileContent(path, to("[a]\r\nx=2\r\n")));
    EXPECT_EQ(Get(path), "[a]\r\nx=2\r\n");
    const TFileIdentity replaced = FileIdentity(path).Value();
    EXPECT_NE(replaced, before); // a new file took the name
    ASSERT_TRUE(ReplaceFileContent(path, to("[a]\r\nx=2\r\n")));
    EXPECT_EQ(FileIdentity(path).Value(), replaced); // the same content is not written again
    EXPECT_EQ(seen, (std::vector<std::string>{"", "[a]\r\nx=1\r\n", "[a]\r\nx=2\r\n"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
    EXPECT_EQ(PathEntry(path).Kind, TPathEntry::TKind::Regular);
    EXPECT_EQ(PathEntry(Folder()).Kind, TPathEntry::TKind::Other);
    EXPECT_EQ(PathEntry(Path("没有")).Kind, TPathEntry::TKind::Missing);
}

TEST_F(PlatformFilesTest, RenamingWithoutReplacingKeepsAnExistingTarget) {
    Put(Path("新"), "new");
    Put(Path("旧"), "old");
    const TOutcomeOf<TRenameRefusal> refused = RenameWithoutReplacing(Path("新"), Path("旧"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Cause(), TRenameRefusal::TargetExists) << refused.Why();
    EXPECT_EQ(Get(Path("新")), "new");
    EXPECT_EQ(Get(Path("旧")), "old");
    EXPECT_TRUE(RenameWithoutReplacing(Path("新"), Path("另")));
    EXPECT_EQ(Get(Path("另")), "new");
    EXPECT_FALSE(fs::exists(fs::path(reinterpret_cast<const char8_t*>(Path("新").c_str()))));
}

TEST_F(PlatformFilesTest, ASpaceReserveHoldsItsBytesAndGivesThemBack) {
    TSpaceReserve reserve(Path("备用空间"), 1 << 20);
    ASSERT_TRUE(reserve.Hold()) << reserve.Error();
    EXPECT_TRUE(reserve.Held());
    const fs::path file(reinterpret_cast<const char8_t*>(reserve.Path().c_str()));
    EXPECT_EQ(fs::file_size(file), 1u << 20);
    ASSERT_TRUE(reserve.FreeSpace());
    EXPECT_GT(*reserve.FreeSpace(), 0u);
    reserve.Release();
    EXPECT_FALSE(reserve.Held());
    EXPECT_EQ(fs::file_size(file), 0u);
    // Anything but a regular file at the path is refused.
    TSpaceReserve onFolder(Folder(), 1024);
    EXPECT_FALSE(onFolder.Hold());
    EXPECT_NE(onFolder.Error(), 0);
}

// Taken from the disk, not a length alone (a sparse file): a full disk must find these bytes there to give
// back.
TEST_F(PlatformFilesTest, ASpaceReserveTakesItsBytesFromTheDisk) {
    TSpaceReserve reserve(Path("备用空间"), 1 << 20);
    ASSERT_TRUE(reserve.Hold()) << reserve.Error();
    const fs::path file(reinterpret_cast<const char8_t*>(reserve.Path().c_str()));
    ASSERT_TRUE(AllocatedBytes(file));
    EXPECT_GE(*AllocatedBytes(file), 1u << 20);
    reserve.Release();
    EXPECT_LT(*AllocatedBytes(file), 1u << 20);
}

TEST_F(PlatformFilesTest, ReadingARegularFileTellsMissingFromUnreadable) {
    struct Case {
        std::string path;
        std::optional<std::string> content;
        TFileRead cause; // when there is no content
        std::string problem;
    };
    Put(Path("数据"), std::string("a\r\n\0b", 5));
    const Case cases[] = {
        {Path("数据"), std::string("a\r\n\0b", 5), {}, ""},
        {Path("没有"), std::nullopt, TFileRead::Missing, "文件不存在"},
        {Path("没有/数据"), std::nullopt, TFileRead::Missing, "文件不存在"},
        {Folder(), std::nullopt, TFileRead::Unreadable, "是文件夹，不是普通文件"},
    };
    for (const Case& c : cases) {
        const TResult<std::string, TFileRead> read = ReadRegularFile(c.path);
        ASSERT_EQ(read.Ok(), c.content.has_value()) << c.path;
        if (c.content) {
            EXPECT_EQ(read.Value(), *c.content) << c.path;
        } else {
            EXPECT_EQ(read.Cause(), c.cause) << c.path;
            EXPECT_EQ(read.Why(), c.problem) << c.path;
        }
    }
}

TEST_F(PlatformFilesTest, AnAppendingFileFollowsItsPathWhenTheFileIsMovedAway) {
    TWatchedAppendingFile log(Path("20270104.log"));
    ASSERT_TRUE(log.Write("one\r\n")) << log.Error();
    ASSERT_TRUE(log.Write("two\r\n")) << log.Error();
    fs::rename(fs::path(reinterpret_cast<const char8_t*>(Path("20270104.log").c_str())),
               fs::path(reinterpret_cast<const char8_t*>(Path("moved.log").c_str())));
    ASSERT_TRUE(log.Write("three\r\n")) << log.Error();
    EXPECT_EQ(Get(Path("moved.log")), "one\r\ntwo\r\n");
    EXPECT_EQ(Get(Path("20270104.log")), "three\r\n");
    EXPECT_TRUE(CheckAppendable(Path("20270104.log")));
    const TOutcome noFolder = CheckAppendable(Path("没有/x.log"));
    ASSERT_FALSE(noFolder);
    EXPECT_NE(noFolder.Why(), "");
}

// Folders come back whole and absolute, joined with '/' on every system, whichever separator they were given
// with; what is not a reachable folder is refused with the path named.
TEST_F(PlatformFilesTest, AnExistingFolderComesBackAbsoluteWithSlashes) {
    const std::string folder = ExistingFolder(Folder()).Value();
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder.find('\\'), std::string::npos) << folder;
    EXPECT_EQ(FileIdentity(folder).Value(), FileIdentity(Folder()).Value());
    EXPECT_TRUE(fs::path(reinterpret_cast<const char8_t*>(folder.c_str())).is_absolute()) << folder;
    Put(Path("数据"), "x");
    for (const std::string& wrong : {Path("没有"), Path("数据")}) {
        const TResult<std::string> refused = ExistingFolder(wrong);
        ASSERT_FALSE(refused) << wrong << " was taken for a folder";
        EXPECT_EQ(refused.Why().rfind(wrong + ": ", 0), 0u) << refused.Why();
    }
    const std::string program = ExecutableFolder();
    EXPECT_EQ(program.back(), '/');
    EXPECT_EQ(program.find('\\'), std::string::npos) << program;
}

// The count the listener sets its limit of connections by: each file held open shows in it. A limit, where
// the system has one (Windows has none: 0), lies above what is open.
TEST_F(PlatformFilesTest, TheOpenFileCountFollowsTheFilesHeldOpen) {
    const std::size_t before = OpenFileCount();
    if (before == 0) {
        // Not known (Wine answers GetProcessHandleCount with 0): then no limit may stand on it.
        EXPECT_EQ(OpenFileLimit(), 0u);
        EXPECT_EQ(RaiseOpenFileLimit(), 0u);
        return;
    }
    std::vector<std::unique_ptr<TExclusiveLock>> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<TExclusiveLock>(Path(("锁" + std::to_string(i)).c_str()),
                                                        TExclusiveLock::TOn::File));
        ASSERT_TRUE(held.back()->Held());
    }
    const std::size_t holding = OpenFileCount();
    EXPECT_GE(holding, before + 16);
    held.clear();
    EXPECT_LE(OpenFileCount(), holding - 16);
    EXPECT_TRUE(OpenFileLimit() == 0 || OpenFileLimit() > holding);
    EXPECT_EQ(RaiseOpenFileLimit(), OpenFileLimit());
}

TEST_F(PlatformFilesTest, ALibraryThatIsNotThereGivesTheLoadersReason) {
    const TResult<TSharedLibrary> library = TSharedLibrary::Load(Path(SharedLibraryFileName("没有").c_str()));
    ASSERT_FALSE(library);
    EXPECT_NE(library.Why(), "");
}

} // namespace
