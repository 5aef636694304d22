// The RF driver over the vendor's DLLs loaded into the process, as on the front-desk PC: the stand-ins built
// as 32-bit Windows DLLs, which open COM1 themselves, and Wine mapping COM1 to the pty of the encoder
// simulator that with-encoder.sh runs around this program. The simulator is told what lies on the encoder,
// and asked what a card holds, through its own --send, which Wine starts as the Linux program it is.
#include "common/DateTimeUnit.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "encoder/VendorLibraryUnit.h"
#include "LogReader.h"
#include "records/LogFileUnit.h"
#include "settings/OptionUnit.h"
#include "TempFolder.h"
#include "WaitUntil.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The simulator's answer to one control command, as its --send prints it. The Linux program writes the answer
// beside the control socket and renames it into place once whole, which is what is waited for.
std::string SimulatorSays(const std::string& command) {
    static std::atomic<int> sent{0};
    const std::string simulator = Environment("DOORLOCK_SIMULATOR");
    const std::string control = Environment("DOORLOCK_SIMULATOR_CONTROL");
    if (simulator.empty() || control.empty()) {
        return "no simulator: run under tests/windows/with-encoder.sh";
    }
    // Linux paths inside a shell line: the build's own folders, which hold no quote.
    const std::string answer = control + ".answer" + std::to_string(++sent);
    const std::string line = "'" + simulator + "' --send '" + control + "' " + command + " >'" + answer +
                             ".part' 2>&1; mv '" + answer + ".part' '" + answer + "'";
    // Started by Wine's start.exe, which runs a Linux program for a Windows one: Wine's start of a Linux
    // program from this process would close one of its handles afterwards (the log's, seen here).
    std::wstring commandLine = L"C:\\windows\\command\\start.exe /unix /bin/sh -c \"" +
                               std::wstring(line.begin(), line.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        return "cannot start the simulator's --send: error " + std::to_string(GetLastError());
    }
    WaitForSingleObject(process.hProcess, 20'000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const fs::path file = "Z:" + answer;
    if (!WaitUntil([&] { return fs::exists(file); }, std::chrono::seconds(20))) {
        return "no answer from the simulator's --send";
    }
    std::string text = ReadFileBytes(file);
    fs::remove(file);
    return text;
}

const TDateTime December15 = EncodeDateTime(2026, 12, 15, 14, 0, 0);
const TDateTime December20 = EncodeDateTime(2026, 12, 20, 12, 0, 0);

// What the encoder's card holds after an IssueCard of building 01, floor 02, room 03 for the five days above,
// with the hotel code as the DLL gets it (GBK).
std::string GuestCardData(const std::string& hotelIdBytes = "12345678") {
    return hotelIdBytes + "010203" + "2612151400" + "2612201200" + GuestCardFixedCode;
}

// A program folder with the two DLLs (or none), its log and settings; the driver is made over its libraries.
class VendorDllTest : public ::testing::Test {
protected:
    VendorDllTest()
        : log_(std::make_unique<TLogFile>((folder_.Path() / "test.LOG").string())),
          option_(std::make_unique<TOption>((folder_.Path() / "Option.ini").string())) {
        option_->PortName.Set("COM1");
        option_->HotelId.Set("12345678");
    }

    void SetUp() override {
        const std::string state = SimulatorSays("show");
        ASSERT_EQ(state, "OK card 1F blank\n") << "the simulator on COM1 is not as with-encoder.sh starts it";
    }

    // The stand-in DLLs copied into the folder, with the serial timeout their scRFwt.ini gives.
    void CopyLibrariesIn(int timeoutMs = 2000) const {
        for (const char* dll : {"scRFwt7.dll", "scRFwt8.dll"}) {
            fs::copy_file(fs::path(DOORLOCK_STAND_IN_DLLS) / dll, folder_.Path() / dll);
        }
        WriteFileBytes(folder_.Path() / "scRFwt.ini",
                       "[Serial]\r\nTimeoutMs=" + std::to_string(timeoutMs) + "\r\n");
    }

    std::vector<std::string> LogEntries() const { return ReadLogEntries(log_->FileName); }

    bool IssueCard(bool isCopy, int64_t& cardNo) {
        return doorlock_.IssueCard({"R001", "01", "02", "03", "张三", December15, December20, isCopy},
                                   cardNo);
    }

    TTempFolder folder_;
    std::unique_ptr<TLogFile> log_;
    std::unique_ptr<TOption> option_;
    TVendorLibraries libraries_{folder_.Folder(), TLog(log_.get())};
    TScRF75Doorlock doorlock_{libraries_, *option_, TLog(log_.get())};
};

TEST_F(VendorDllTest, CardOperationsReachTheEncoderThroughTheDllsOnCom1) {
    CopyLibrariesIn();
    ASSERT_TRUE(doorlock_.OpenPort()) << ::testing::PrintToString(LogEntries());
    int64_t cardNo = 0;
    EXPECT_TRUE(doorlock_.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 31);

    // A new card, then a copy on another card: written alike, each read back by its own number.
    EXPECT_TRUE(IssueCard(false, cardNo));
    EXPECT_EQ(cardNo, 31);
    EXPECT_EQ(SimulatorSays("show"), "OK card 1F guest " + GuestCardData() + "\n");
    EXPECT_EQ(SimulatorSays("remove"), "OK\n");
    EXPECT_EQ(SimulatorSays("card 2A"), "OK\n");
    // A hotel code in Chinese reaches the card in GBK, and the erase that names it finds it there.
    option_->HotelId.Set("东楼8888");
    EXPECT_TRUE(IssueCard(true, cardNo));
    EXPECT_EQ(cardNo, 42);
    EXPECT_EQ(SimulatorSays("show"), "OK card 2A guest " +
                                         GuestCardData("\xB6\xAB\xC2\xA5"
                                                       "8888") +
                                         "\n");

    EXPECT_TRUE(doorlock_.EraseCard());
    EXPECT_EQ(SimulatorSays("show"), "OK card 2A blank\n");

    // The encoder's own failure comes back as its code: no card, nothing written, the number kept.
    EXPECT_EQ(SimulatorSays("remove"), "OK\n");
    cardNo = 777;
    EXPECT_FALSE(doorlock_.ReadCard(cardNo));
    EXPECT_FALSE(IssueCard(false, cardNo));
    EXPECT_EQ(cardNo, 777);
    EXPECT_TRUE(doorlock_.ClosePort());

    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"串口打开成功:COM1", "读卡成功,卡号为:31",
                                                      "发卡成功,卡号为:31", "发卡成功,卡号为:42", "销卡成功",
                                                      "读卡失败发卡机上没有卡!", "发卡失败发卡机上没有卡!"}));
}

TEST_F(VendorDllTest, MissingDllFailsEachOperationOnceLoggedAndIsLoadedOnceCopiedIn) {
    EXPECT_FALSE(doorlock_.OpenPort());
    int64_t cardNo = 777;
    EXPECT_FALSE(IssueCard(false, cardNo));
    EXPECT_FALSE(doorlock_.ReadCard(cardNo));
    EXPECT_FALSE(doorlock_.EraseCard());
    EXPECT_TRUE(doorlock_.ClosePort());
    EXPECT_EQ(cardNo, 777);
    std::vector<std::string> entries = LogEntries();
    ASSERT_EQ(entries.size(), 5u) << ::testing::PrintToString(entries);
    // The loader's reason names the file it looked for, in the program's folder.
    EXPECT_TRUE(entries[0].starts_with("加载动态库scRFwt7.dll失败:" + folder_.Folder() + "scRFwt7.dll: "))
        << entries[0];
    EXPECT_EQ(std::vector<std::string>(entries.begin() + 1, entries.end()),
              (std::vector<std::string>{"串口打开失败:COM1", "发卡失败其他未定义错误!",
                                        "读卡失败其他未定义错误!", "销卡失败:其他未定义错误!"}));
    EXPECT_EQ(SimulatorSays("show"), "OK card 1F blank\n");

    // Copied in while the program runs: the next card operation opens the port itself.
    CopyLibrariesIn();
    EXPECT_TRUE(doorlock_.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 31);
    entries = LogEntries();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + 5, entries.end()),
              (std::vector<std::string>{"串口打开成功:COM1", "读卡成功,卡号为:31"}));
}

TEST_F(VendorDllTest, PortThatDoesNotOpenIsNamedWithWhatTheDllOpensForIt) {
    // A short wait: an encoder that does not answer is waited for at each opening.
    CopyLibrariesIn(300);
    // name | PortName | the simulator's command first | the line after "串口打开失败:" and the port | whether
    // the system's reason follows the line (its text is the system's own)
    struct TRow {
        const char* Name;
        const char* PortName;
        const char* Command;
        std::string Line;
        bool ReasonFollows;
    };
    const TRow rows[] = {
        {"a port that leads to no device", "COM2", nullptr, "串口COM2对应的设备COM2无法打开: ", true},
        {"an encoder unplugged from a port that opens", "COM1", "unplug",
         "串口COM1对应的设备COM1可以打开，串口设备无误: 请检查编码器的电源和连线", false},
        {"a name outside COM1 to COM9", "COM10", nullptr, "端口名COM10不是COM1到COM9之一，没有对应的设备",
         false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        if (row.Command != nullptr) {
            ASSERT_EQ(SimulatorSays(row.Command), "OK\n");
        }
        const std::size_t before = LogEntries().size();
        option_->PortName.Set(row.PortName);
        EXPECT_FALSE(doorlock_.OpenPort());
        const std::vector<std::string> entries = LogEntries();
        ASSERT_EQ(entries.size(), before + 2) << ::testing::PrintToString(entries);
        EXPECT_EQ(entries[before], std::string("串口打开失败:") + row.PortName);
        const std::string& line = entries[before + 1];
        if (row.ReasonFollows) {
            EXPECT_TRUE(line.starts_with(row.Line) && line.size() > row.Line.size()) << line;
        } else {
            EXPECT_EQ(line, row.Line);
        }
    }
    // The encoder plugged back in answers on the same port.
    ASSERT_EQ(SimulatorSays("plug"), "OK\n");
    option_->PortName.Set("COM1");
    EXPECT_TRUE(doorlock_.OpenPort());
    EXPECT_EQ(LogEntries().back(), "串口打开成功:COM1");
}

// The bytes of the stack that a call of Entry with its arguments pushed left there: 0 when the DLL removed
// its arguments, as stdcall has it; a cdecl entry leaves them, and a caller that took the one for the other
// would run on with its stack pointer moved.
uint32_t StackLeftByCall(const void* Entry, int ArgumentCount, uint32_t Argument) {
    uint32_t before = 0;
    uint32_t after = 0;
    if (ArgumentCount == 0) {
        asm volatile("mov %%esp, %0\n\t"
                     "call *%2\n\t"
                     "mov %%esp, %1\n\t"
                     "mov %0, %%esp"
                     : "=&r"(before), "=a"(after)
                     : "r"(Entry)
                     : "ecx", "edx", "memory", "cc");
    } else {
        asm volatile("mov %%esp, %0\n\t"
                     "push %3\n\t"
                     "call *%2\n\t"
                     "mov %%esp, %1\n\t"
                     "mov %0, %%esp"
                     : "=&r"(before), "=a"(after)
                     : "r"(Entry), "r"(Argument)
                     : "ecx", "edx", "memory", "cc");
    }
    return before - after;
}

TEST_F(VendorDllTest, EveryEntryPointRemovesItsOwnArguments) {
    CopyLibrariesIn();
    const TScRFwt7Functions* scRFwt7 = libraries_.ScRFwt7();
    const TScRFwt8Functions* scRFwt8 = libraries_.ScRFwt8();
    ASSERT_NE(scRFwt7, nullptr);
    ASSERT_NE(scRFwt8, nullptr);
    char buffer[CardIdBufferSize] = {};
    const std::string guestCard = GuestCardData();
    const std::string hotelId = "12345678";
    struct TRow {
        const char* Name;
        const void* Entry;
        int ArgumentCount;
        uint32_t Argument;
    };
    const TRow rows[] = {
        {"OPEN_COM", reinterpret_cast<const void*>(scRFwt7->OPEN_COM), 1, 1},
        {"ReadCardID", reinterpret_cast<const void*>(scRFwt7->ReadCardID), 1,
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer))},
        {"myRFGuestCard", reinterpret_cast<const void*>(scRFwt7->myRFGuestCard), 1,
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(guestCard.c_str()))},
        {"WriteCardXX", reinterpret_cast<const void*>(scRFwt7->WriteCardXX), 1,
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hotelId.c_str()))},
        {"CLOSE_COM", reinterpret_cast<const void*>(scRFwt7->CLOSE_COM), 0, 0},
        {"ReadSysPasCard", reinterpret_cast<const void*>(scRFwt8->ReadSysPasCard), 1, 0},
    };
    for (const TRow& row : rows) {
        EXPECT_EQ(StackLeftByCall(row.Entry, row.ArgumentCount, row.Argument), 0u) << row.Name;
    }
    // The calls did reach the encoder: the card's number was read.
    EXPECT_STREQ(buffer, "1F");
}

} // namespace
