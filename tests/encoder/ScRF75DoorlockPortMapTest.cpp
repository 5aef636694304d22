// The line that follows a port that did not open, over scRFwt.ini's port map: which device the port leads
// to and why the system cannot open it. The map is the libraries' here; on Windows the DLLs open the COM
// port by its number (tests/windows/VendorDllTest.cpp).
#include "EncoderTestSupport.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class ScRF75DoorlockPortMapTest : public EncoderTest {
protected:
    // The libraries' port map, as the server's folder gives it: COM1 and COM3 lead to no device, so that a
    // failed open never tries one of the machine's own.
    void SetUp() override {
        EncoderTest::SetUp();
        setenv("DOORLOCK_FOLDER", folder_.Folder().c_str(), 1);
        WriteFileBytes(folder_.Path() / "scRFwt.ini",
                       "[Ports]\r\nCOM1=" + Missing("ttyNOPE1") + "\r\nCOM3=" + Missing("ttyNOPE3") + "\r\n");
    }
    void TearDown() override {
        unsetenv("DOORLOCK_FOLDER");
        EncoderTest::TearDown();
    }
    std::string Missing(const std::string& device) const { return folder_.Folder() + device; }
    // The line after "串口打开失败:COMn".
    std::string DeviceMissing(int port) const {
        const std::string com = "COM" + std::to_string(port);
        return "串口" + com + "对应的设备" + Missing("ttyNOPE" + std::to_string(port)) +
               "无法打开: No such file or directory(按" + folder_.Folder() + "scRFwt.ini的[Ports]中的" + com +
               ")";
    }

    TObservedDoorlock doorlock_{libraries_, *option_, *log_};
};

// The library's code is not looked up: the port's line names the port, and the next line the device it leads
// to and why the system cannot open it.
TEST_F(ScRF75DoorlockPortMapTest, OpenPortFailureNamesThePortThenItsDeviceAndTheSystemsReason) {
    for (const int32_t code : {2, 19, 21, 24, 300, -1}) {
        SCOPED_TRACE(code);
        FakeVendor().Reset();
        FakeVendor().SetResult("OPEN_COM", code);
        ForgetLog();
        option_->PortName.Set("COM3");

        EXPECT_FALSE(doorlock_.OpenPort());

        EXPECT_EQ(FakeVendor().Calls(), std::vector<std::string>{"OPEN_COM(3)"});
        EXPECT_EQ(LogEntries(), (std::vector<std::string>{"串口打开失败:COM3", DeviceMissing(3)}));
    }
}

struct TRawResultRow {
    const char* name;
    int32_t result;
    bool succeeds;
    std::string text; // the failure text, when it fails
};

TEST_F(ScRF75DoorlockPortMapTest, CardResultsAreTheLow16BitsSignExtendedButOpenComCountsWhole) {
    const std::vector<TRawResultRow> rows = {
        {"high half set, low half 0", 0x00010000, true, ""},
        {"high half set, low half 2", static_cast<int32_t>(0xFFFF0002u), false, "发卡机上没有卡!"},
        {"low half 0xFFFF is -1", 0x0000FFFF, false, "其他未定义错误!"},
        {"low half 0x8018 is negative, not 24", 0x00008018, false, "其他未定义错误!"},
        {"low half 23", 0x12340017, false, "此卡是授权卡,不能制作其他卡!!"},
    };
    for (const TRawResultRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakeVendor().Reset();
        FakeVendor().SetResult("WriteCardXX", row.result);
        FakeVendor().SetResult("ReadCardID", row.result);
        ForgetLog();
        int64_t cardNo = 0;

        EXPECT_EQ(doorlock_.EraseCard(), row.succeeds);
        EXPECT_EQ(doorlock_.ReadCard(cardNo), row.succeeds);

        if (row.succeeds) {
            EXPECT_EQ(LogEntries(), (std::vector<std::string>{"销卡成功", "读卡成功,卡号为:31"}));
        } else {
            EXPECT_EQ(LogEntries(),
                      (std::vector<std::string>{"销卡失败:" + row.text, "读卡失败" + row.text}));
        }
    }

    FakeVendor().SetResult("OPEN_COM", 0x00010000);
    ForgetLog();
    EXPECT_FALSE(doorlock_.OpenPort());
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"串口打开失败:COM1", DeviceMissing(1)}));
}

// Each open that fails says where the port leads, also the reopen before a card operation.
TEST_F(ScRF75DoorlockPortMapTest, EachFailedReopenNamesTheDeviceOnce) {
    FakeVendor().SetResult("OPEN_COM", 4);
    FakeVendor().SetResult("ReadCardID", 4);
    int64_t cardNo = 0;
    EXPECT_FALSE(doorlock_.OpenPort());
    EXPECT_FALSE(doorlock_.ReadCard(cardNo));
    EXPECT_FALSE(doorlock_.ReadCard(cardNo));
    EXPECT_EQ(LogEntries(),
              (std::vector<std::string>{"串口打开失败:COM1", DeviceMissing(1), "读卡失败串口错误!",
                                        "串口打开失败:COM1", DeviceMissing(1), "读卡失败串口错误!"}));
}

} // namespace
