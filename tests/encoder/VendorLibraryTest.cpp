#include "common/TextUnit.h"
#include "EncoderTestSupport.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

class VendorLibraryTest : public EncoderTest {
protected:
    // The entries a failed load of this library writes.
    size_t LoadFailures(const std::vector<std::string>& entries, const std::string& fileName) const {
        size_t count = 0;
        for (const std::string& entry : entries) {
            // Matches only the start of the entry, because the reason after the colon differs from
            // case to case.
            count += entry.starts_with("加载动态库" + fileName + "失败:") ? 1 : 0;
        }
        return count;
    }

    // What the platform's loader says of a library that is not there.
    static std::string LoaderReason(const std::string& path) { return TSharedLibrary::Load(path).Why(); }

    const std::string scRFwt7_ = SharedLibraryFileName("scRFwt7");
    const std::string scRFwt8_ = SharedLibraryFileName("scRFwt8");
    TTempFolder emptyFolder_;
};

TEST_F(VendorLibraryTest, MissingLibraryFailsEachOperationAndIsLoadedOnceCopiedIn) {
    TVendorLibraries libraries(emptyFolder_.Folder(), TLog(log_.get()));
    TScRF75Doorlock doorlock(libraries, *option_, TLog(log_.get()));
    const std::string missing = emptyFolder_.Folder() + scRFwt7_;

    EXPECT_FALSE(doorlock.OpenPort());
    std::vector<std::string> entries = LogEntries();
    ASSERT_EQ(entries.size(), 2u);
    // The loader's own reason, which names the file it looked for.
    EXPECT_TRUE(entries[0].starts_with("加载动态库" + scRFwt7_ + "失败:" + missing)) << entries[0];
    EXPECT_EQ(entries[0], "加载动态库" + scRFwt7_ + "失败:" + EscapeForLog(LoaderReason(missing)));
    EXPECT_EQ(entries[1], "串口打开失败:COM1");

    // Every later use tries again but the failure stays one entry per start; the card operations fail as an
    // undefined error, and closing the port writes nothing.
    int64_t cardNo = 777;
    EXPECT_FALSE(doorlock.IssueCard({"", "00", "01", "01", "Test", 45356.5, 45358.5, false}, cardNo));
    EXPECT_FALSE(doorlock.ReadCard(cardNo));
    EXPECT_FALSE(doorlock.EraseCard());
    EXPECT_TRUE(doorlock.ClosePort());
    EXPECT_EQ(cardNo, 777);
    entries = LogEntries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(LoadFailures(entries, scRFwt7_), 1u);
    EXPECT_EQ(entries[2], "发卡失败其他未定义错误!");
    EXPECT_EQ(entries[3], "读卡失败其他未定义错误!");
    EXPECT_EQ(entries[4], "销卡失败:其他未定义错误!");

    // Copied in while the program runs: the next card operation opens the port first, with no one to open
    // it by hand.
    std::filesystem::copy_file(FakeLibraryPath(FAKE_VENDOR_DIR, "scRFwt7"), missing);
    EXPECT_TRUE(doorlock.EraseCard());
    entries = LogEntries();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + 5, entries.end()),
              (std::vector<std::string>{"串口打开成功:COM1", "销卡成功"}));
    EXPECT_EQ(TFakeVendor(missing).Calls(),
              (std::vector<std::string>{"CLOSE_COM()", "OPEN_COM(1)", "WriteCardXX(12345678)"}));
}

TEST_F(VendorLibraryTest, LibraryWithoutAnEntryPointIsNotUsedAtAll) {
    TVendorLibraries libraries(FAKE_VENDOR_PARTIAL_DIR, TLog(log_.get()));
    TScRF75Doorlock doorlock(libraries, *option_, TLog(log_.get()));
    // Held open here so that its record of calls outlives the loader's attempts.
    const TFakeVendor partial(FakeLibraryPath(FAKE_VENDOR_PARTIAL_DIR, "scRFwt7"));
    partial.Reset();

    EXPECT_FALSE(doorlock.OpenPort());
    EXPECT_FALSE(doorlock.EraseCard());

    const std::vector<std::string> entries = LogEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].starts_with("加载动态库" + scRFwt7_ + "失败:找不到入口点ReadCardID,"))
        << entries[0];
    EXPECT_NE(entries[0].find("ReadCardID", entries[0].find(',')), std::string::npos) << entries[0];
    EXPECT_EQ(entries[1], "串口打开失败:COM1");
    EXPECT_EQ(entries[2], "销卡失败:其他未定义错误!");
    EXPECT_TRUE(partial.Calls().empty());
}

TEST_F(VendorLibraryTest, AuthorizationCardReadIsReachedThroughScRFwt8) {
    const TFakeVendor scRFwt8(FakeLibraryPath(FAKE_VENDOR_DIR, "scRFwt8"));
    scRFwt8.Reset();

    const TScRFwt8Functions* functions = libraries_.ScRFwt8();

    ASSERT_NE(functions, nullptr);
    EXPECT_STREQ(functions->ReadSysPasCard(2), "87654321");
    EXPECT_EQ(scRFwt8.Calls(), std::vector<std::string>{"ReadSysPasCard(2)"});
    EXPECT_TRUE(LogEntries().empty());

    TVendorLibraries elsewhere(emptyFolder_.Folder(), TLog(log_.get()));
    EXPECT_EQ(elsewhere.ScRFwt8(), nullptr);
    EXPECT_EQ(LoadFailures(LogEntries(), scRFwt8_), 1u);
}

TEST_F(VendorLibraryTest, ThreadsLoadingAtOnceShareOneTableOrLogTheFailureOnce) {
    TVendorLibraries present(FAKE_VENDOR_DIR, TLog(log_.get()));
    TVendorLibraries absent(emptyFolder_.Folder(), TLog(log_.get()));
    constexpr int threadCount = 6;
    std::vector<const TScRFwt7Functions*> loaded(threadCount);
    std::vector<const TScRFwt7Functions*> missing(threadCount);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < threadCount; ++i) {
            threads.emplace_back([&, i]() {
                loaded[i] = present.ScRFwt7();
                missing[i] = absent.ScRFwt7();
            });
        }
    }
    for (int i = 0; i < threadCount; ++i) {
        EXPECT_NE(loaded[i], nullptr);
        EXPECT_EQ(loaded[i], loaded[0]);
        EXPECT_EQ(missing[i], nullptr);
    }
    const std::vector<std::string> entries = LogEntries();
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(LoadFailures(entries, scRFwt7_), 1u);
}

} // namespace
