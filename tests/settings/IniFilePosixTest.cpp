// The INI layer under POSIX modes, FIFOs and symbolic links, which the Windows build's files do not have.
#include "settings/IniFileUnit.h"
#include "SettingsPosixSupport.h"
#include "SettingsTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The files that only POSIX has, and a mode that binds, are named too. A FIFO is never waited on.
TEST_F(IniFileTest, UnreadableSpecialFilesAreNamed) {
    // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(PathOf("fifo.ini").c_str(), 0600), 0);
    // gone.ini is never created: the link itself exists, but following it fails.
    fs::create_symlink(PathOf("gone.ini"), PathOf("dangling.ini"));
    const struct {
        const char* Name;
        std::string Problem;
    } unreadable[] = {
        {"fifo.ini", "是命名管道(FIFO)，不是普通文件"},
        {"dangling.ini", "是符号链接，但它指向的文件不存在"},
    };
    for (const auto& c : unreadable) {
        const TIniFile ini(PathOf(c.Name));
        // ReadString gives no sign of the failure, only the caller's default; the reason has to
        // come from Readable.
        EXPECT_EQ(ini.ReadString("S", "K", "d"), "d") << c.Name;
        const TOutcome read = ini.Readable();
        ASSERT_FALSE(read) << c.Name;
        EXPECT_EQ(read.Why(), c.Problem) << c.Name;
    }

    // Mode 0600 for another user.
    WriteFileBytes(PathOf("private.ini"), "[S]\r\nK=1\r\n");
    fs::permissions(PathOf("private.ini"), fs::perms::owner_read | fs::perms::owner_write);
    // Everyone may enter the folder, so the refusal below can only come from the file's own 0600.
    fs::permissions(folder_.Path(), fs::perms::all);
    const std::string path = PathOf("private.ini");
    // Root passes mode checks, so the read must run without its privileges. Both results are
    // joined into one string: the default "d", a space, then the reason.
    const auto outcome = RunUnprivileged([&path] {
        const TIniFile ini(path);
        const TOutcome read = ini.Readable();
        return ini.ReadString("S", "K", "d") + " " + (read ? std::string("read") : read.Why());
    });
    // Comes before the skip, which returns from the test and would leave the folder open to
    // everyone.
    fs::permissions(folder_.Path(), fs::perms::owner_all);
    if (!outcome) {
        GTEST_SKIP() << "cannot drop root privileges here";
    }
    EXPECT_EQ(*outcome, "d Permission denied");
}

TEST_F(IniFileTest, WriteKeepsModeAndSymbolicLink) {
    WriteFileBytes(PathOf(), "[S]\r\nK=1\r\n");
    // 0640 differs from a private 0600 by the group bit, which a write through a fresh file would
    // lose unless it were carried over.
    fs::permissions(PathOf(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    TIniFile(PathOf()).WriteString("S", "K", "2");
    EXPECT_EQ(fs::status(PathOf()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    fs::create_directory(PathOf("real"));
    WriteFileBytes(PathOf("real/Target.ini"), "[S]\r\nK=1\r\n");
    // A relative target is resolved from the link's own folder, not from the working directory.
    fs::create_symlink("real/Target.ini", PathOf("Link.ini"));
    TIniFile(PathOf("Link.ini")).WriteString("S", "K", "2");
    // Renaming a new file over the link's path would replace the link and leave K=1 in the target.
    EXPECT_TRUE(fs::is_symlink(PathOf("Link.ini")));
    EXPECT_EQ(ReadFileBytes(PathOf("real/Target.ini")), "[S]\r\nK=2\r\n");
    // No temporary file may stay beside the target either.
    EXPECT_EQ(FolderListing(PathOf("real")), std::set<std::string>{"Target.ini"});
}

TEST_F(IniFileTest, NewFilesAreNeverReadableByOthers) {
    const mode_t before = umask(0); // the mode asked for, not one the umask happens to make
    TIniFile(PathOf()).WriteString("S", "K", "1");
    WriteFileBytes(PathOf("Open.ini"), "[S]\r\nK=1\r\n");
    // Starts at 0644 and must end at 0640: a rewrite keeps the group's read bit but drops the one
    // for others.
    fs::permissions(PathOf("Open.ini"), fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
    TIniFile(PathOf("Open.ini")).WriteString("S", "K", "2");
    // The umask belongs to the whole process, so later tests would inherit the 0.
    umask(before);
    const auto rw_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    EXPECT_EQ(fs::status(PathOf()).permissions() & fs::perms::mask, rw_r);
    EXPECT_EQ(fs::status(PathOf("Open.ini")).permissions() & fs::perms::mask, rw_r);
}

TEST_F(IniFileTest, ReadOnlyFileInWritableFolderIsRefused) {
    const std::string before = "[S]\r\nK=1\r\n";
    WriteFileBytes(PathOf(), before);
    fs::permissions(PathOf(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The folder lets anyone create and rename files: only the file's own mode may stop the write.
    fs::permissions(folder_.Path(), fs::perms::all);
    const std::string path = PathOf();
    const auto outcome = RunUnprivileged([&path] { return WriteOneKey(path); });
    if (!outcome) {
        GTEST_SKIP() << "cannot drop root privileges here";
    }
    EXPECT_EQ(*outcome, "Unable to write to " + path);
    EXPECT_EQ(ReadFileBytes(path), before);
    // The refused write must leave no temporary file behind, though this folder would have
    // accepted one.
    EXPECT_EQ(FolderListing(folder_.Path()), std::set<std::string>{"Option.ini"});
}

TEST_F(IniFileTest, WritableFileInFolderRefusingNewFilesIsRewrittenInPlace) {
    // The long value makes the second write shrink the file from 118 bytes to 19; without
    // truncation, 99 old bytes would trail the new text.
    WriteFileBytes(PathOf(), "[S]\r\nK=1\r\nLong=" + std::string(100, 'x') + "\r\n");
    fs::permissions(PathOf(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    // Mode 0555 has no write bit, so no file can be created or renamed here, while the file
    // itself, at 0666, can still be opened for writing.
    fs::permissions(folder_.Path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    const std::string path = PathOf();
    const auto outcome = RunUnprivileged([&path] {
        TIniFile ini(path);
        ini.WriteString("S", "K", "22");   // grows the file
        ini.WriteString("S", "Long", "y"); // shrinks it
        return std::string("written");
    });
    // Deleting the file needs write permission on its folder, so this is restored even when the
    // test is about to skip.
    fs::permissions(folder_.Path(), fs::perms::owner_all);
    if (!outcome) {
        GTEST_SKIP() << "cannot drop root privileges here";
    }
    EXPECT_EQ(*outcome, "written");
    EXPECT_EQ(ReadFileBytes(path), "[S]\r\nK=22\r\nLong=y\r\n");
}

} // namespace
