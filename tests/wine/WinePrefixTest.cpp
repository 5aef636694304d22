#include "WineSupport.h"

#include <regex>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first start of a server with the vendor's DLLs beside it makes the bridge's Wine prefix in its data
// folder, then serves; the prefix becomes the one every other Wine test starts from.
TEST(WinePrefix, FirstStartMakesThePrefixInTheDataFolderAndServesThroughTheBridge) {
    if (const std::string why = WineUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    fs::remove_all(DOORLOCK_WINE_TEMPLATE);
    TRuntimeFolder folder;
    const fs::path path = folder.Folder().Path();
    MakeBridgedFolder(folder,
                      "[Ports]\r\nCOM1=" + (path / "ttyRF").string() + "\r\n[Serial]\r\nTimeoutMs=2000\r\n");
    ASSERT_TRUE(folder.MakeDatabase());
    ASSERT_TRUE(folder.StartSimulator());
    const fs::path errors = path / "stderr.txt";
    folder.StartServer({"QT_QPA_PLATFORM=offscreen"}, {},
                       {"/bin/sh", "-c", "exec \"$0\" 2>>'" + errors.string() + "'"});
    ASSERT_TRUE(folder.WaitListening(10min)) << "the server never listened";
    EXPECT_EQ(Exchange(folder.Port(), ReadRequest), Answer("200", "读卡成功", "31"));
    struct stat prefix {};
    ASSERT_EQ(::stat((path / "wine").c_str(), &prefix), 0);
    EXPECT_EQ(prefix.st_mode & 0777, 0750u);
    EXPECT_EQ(prefix.st_uid, ::getuid());
    const auto entries = folder.LogEntries();
    // One line when the first start begins, one with the time it took when it ends; Wine's own words of it
    // are in their file, not on the server's standard error.
    const auto begins =
        std::find(entries.begin(), entries.end(),
                  "正在建立编码器桥接程序的Wine环境" + (path / "wine").string() + "，第一次需要较长时间");
    EXPECT_NE(begins, entries.end());
    EXPECT_TRUE(
        begins != entries.end() && begins + 1 != entries.end() &&
        std::regex_match(*(begins + 1), std::regex("编码器桥接程序的Wine环境已建立，用时[0-9]+\\.[0-9]秒")))
        << ::testing::PrintToString(entries);
    EXPECT_FALSE(fs::exists(path / "wine.making"));
    EXPECT_EQ(ReadFileBytes(errors).find("wine:"), std::string::npos) << ReadFileBytes(errors);
    EXPECT_NE(ReadFileBytes(path / "wine-init.log").find("wine:"), std::string::npos);
    ASSERT_EQ(folder.StopServer(), std::optional<int>(0));
    // Linked, not copied: the prefix is large, and Wine replaces the files it changes instead of rewriting
    // them.
    const std::string keep = "cp -al '" + (path / "wine").string() + "' '" + DOORLOCK_WINE_TEMPLATE + "'";
    EXPECT_EQ(std::system(keep.c_str()), 0) << keep;
}

} // namespace
