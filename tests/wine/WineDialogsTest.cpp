// The encoder's dialogs, driven through their controls offscreen, over the stand-in libraries built as
// 32-bit Windows DLLs and reached through the bridge under Wine, with the encoder simulator on COM1: the
// test dialog's card operations and the options dialog's authorization-card read, as the operator makes
// them. The bridge traces its calls here, so each call the dialogs made is seen as the DLL got it.
#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/FairLockUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/RfBridgeUnit.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "encoder/VendorLibraryUnit.h"
#include "gui/DoorlockTestFormUnit.h"
#include "gui/OptionFormUnit.h"
#include "ModalDriver.h"
#include "operations/RequestContextUnit.h"
#include "OperatorInput.h"
#include "SettingsAndLog.h"
#include "WaitUntil.h"
#include "WineSupport.h"

#include <fcntl.h>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <regex>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The process's standard error sent to a file while it lives: programs started meanwhile keep the file.
class TStandardErrorToFile {
public:
    explicit TStandardErrorToFile(const fs::path& file)
        : saved_(::dup(STDERR_FILENO)),
          file_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
        if (saved_ >= 0 && file_ >= 0) {
            ::dup2(file_, STDERR_FILENO);
        }
    }
    ~TStandardErrorToFile() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        if (file_ >= 0) {
            ::close(file_);
        }
    }
    TStandardErrorToFile(const TStandardErrorToFile&) = delete;
    TStandardErrorToFile& operator=(const TStandardErrorToFile&) = delete;

private:
    int saved_;
    int file_;
};

// The settings, log, driver and encoder lock the dialogs are given, over libraries that go through the
// bridge.
class WineDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WineUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        SetFormatSettings({"yyyy-MM-dd", "yyyy-MM-dd", '-', "hh:mm:ss", "hh:mm:ss", ':', false});
        MakeBridgedFolder(folder_, "[Ports]\r\nCOM1=" + (Path() / "ttyRF").string() +
                                       "\r\n[Serial]\r\nTimeoutMs=2000\r\n[Bridge]\r\nTrace=1\r\n");
        if (hostile_) {
            UseHostileLibraries(folder_);
        }
        ASSERT_TRUE(folder_.StartSimulator());
        settings_ = std::make_unique<TSettingsAndLog>(Path() / "test.LOG", Path() / "Option.ini");
        const std::string data = Path().string() + "/";
        const TLog log(&settings_->Log);
        libraries_ = std::make_unique<TVendorLibraries>(data, log);
        ASSERT_TRUE(libraries_->HasWindowsLibraries());
        auto bridge = std::make_unique<TRfBridge>(MakeWineLauncher(data, data, &settings_->Options, log),
                                                  BridgeLimits(data + "scRFwt.ini", log), log);
        TRfBridge* started = bridge.get();
        ASSERT_TRUE(libraries_->UseBridge(std::move(bridge)));
        {
            const TStandardErrorToFile trace(TracePath());
            ASSERT_TRUE(started->Start()) << ::testing::PrintToString(LogEntries());
        }
        doorlock_ = std::make_unique<TScRF75Doorlock>(*libraries_, settings_->Options, TLog(&settings_->Log));
    }

    void TearDown() override {
        doorlock_.reset();
        if (libraries_) {
            libraries_->EndBridge();
        }
        libraries_.reset();
        settings_.reset();
    }

    fs::path Path() const { return folder_.Folder().Path(); }
    fs::path TracePath() const { return Path() / "bridge-trace.txt"; }
    std::vector<std::string> LogEntries() const { return ReadLogEntries(Path() / "test.LOG"); }

    // The calls the bridge traced, each as "CALL(ARGUMENTS) = RESULT...", without its timings, once there are
    // count of them (the bridge traces a call after its answer) or the wait is over.
    std::vector<std::string> TracedCalls(std::size_t count) const {
        std::vector<std::string> calls;
        WaitUntil(
            [&] {
                calls = TracedCallsNow();
                return calls.size() >= count;
            },
            std::chrono::seconds(20));
        return calls;
    }

    std::vector<std::string> TracedCallsNow() const {
        std::vector<std::string> calls;
        const std::regex line("doorlock-rfbridge: (.*): in the DLL [0-9]+ us, in the bridge [0-9]+ us");
        const std::string text = ReadFileBytes(TracePath());
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            std::smatch match;
            const std::string one = text.substr(start, end - start);
            if (std::regex_match(one, match, line)) {
                calls.push_back(match[1]);
            }
            start = end + 1;
        }
        return calls;
    }

    TRuntimeFolder folder_;
    // Whether the libraries are the hostile shims over the stand-ins.
    bool hostile_ = false;
    // The test dialog's card runs: no record store, the system's clock.
    TRequestContext Context() {
        return {settings_->SysOptions, TLog(&settings_->Log), nullptr, *doorlock_, encoderLock_, clock_};
    }
    void ShowOptions() { ShowOptionForm(*libraries_, settings_->Options, encoderLock_); }

    TFairLock encoderLock_;
    TSystemClock clock_;
    std::unique_ptr<TSettingsAndLog> settings_;
    std::unique_ptr<TVendorLibraries> libraries_;
    std::unique_ptr<TScRF75Doorlock> doorlock_;
};

TEST_F(WineDialogsTest, TestDialogReadsIssuesAndErasesCardsThroughTheBridge) {
    TDoorlockTestForm form(nullptr, Context());
    form.show();
    TModalDriver driver;
    // The port opens as the server's start-up would open it, then each button makes its calls.
    QTest::mouseClick(form.OpenPortBtn, Qt::LeftButton);
    QTest::mouseClick(form.ReadCardBtn, Qt::LeftButton);
    EXPECT_EQ(form.CardNoTxt->text().toStdString(), "31");

    Enter(form.RoomBuildingCodeTxt, QStringLiteral("01"));
    Enter(form.RoomFloorCodeTxt, QStringLiteral("02"));
    Enter(form.RoomNoTxt, QStringLiteral("03"));
    Enter(form.CheckInDateTimeTxt, QStringLiteral("2026-12-15 14:00:00"));
    Enter(form.CheckOutDateTimeTxt, QStringLiteral("2026-12-20 12:00:00"));
    const std::string guestCard = std::string("12345678010203261215140026122012") + "00" + GuestCardFixedCode;
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    EXPECT_EQ(folder_.Control("show"), "OK card 1F guest " + guestCard + "\n");
    folder_.Control("remove");
    folder_.Control("card 2A");
    form.IsCopyCheckBox->setChecked(true);
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    EXPECT_EQ(folder_.Control("show"), "OK card 2A guest " + guestCard + "\n");
    QTest::mouseClick(form.EraseCardBtn, Qt::LeftButton);
    EXPECT_EQ(folder_.Control("show"), "OK card 2A blank\n");

    EXPECT_TRUE(driver.Unexpected.isEmpty()) << driver.Unexpected.join(',').toStdString();
    EXPECT_TRUE(driver.Boxes.empty()) << driver.Boxes.front().Text.toStdString();
    // Each press reached the DLL once, with the bytes the driver gave it.
    EXPECT_EQ(TracedCalls(7), (std::vector<std::string>{
                                  "OPEN_COM(1) = 0",
                                  "ReadCardID() = 0, buffer \"1F\"",
                                  "myRFGuestCard(\"" + guestCard + "\") = 0",
                                  "ReadCardID() = 0, buffer \"1F\"",
                                  "myRFGuestCard(\"" + guestCard + "\") = 0",
                                  "ReadCardID() = 0, buffer \"2A\"",
                                  "WriteCardXX(\"12345678\") = 0",
                              }));
    const auto entries = LogEntries();
    const std::vector<std::string> operations(entries.end() - std::min<std::size_t>(entries.size(), 5),
                                              entries.end());
    EXPECT_EQ(operations, (std::vector<std::string>{"串口打开成功:COM1", "读卡成功,卡号为:31",
                                                    "发卡成功,卡号为:31", "发卡成功,卡号为:42", "销卡成功"}))
        << ::testing::PrintToString(entries);
}

TEST_F(WineDialogsTest, OptionsDialogReadsTheAuthorizationCardThroughTheBridge) {
    // name | the card on the encoder | the hotel code box afterwards | whether "错误的授权码" is shown
    struct TRow {
        const char* Name;
        const char* Card;
        const char* Shown;
        bool Refused;
    };
    const TRow rows[] = {
        {"an authorization card", "authcard 8765432112345678", "8765432112345678", false},
        {"a guest card", "card 1F", "Error", true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        ASSERT_EQ(folder_.Control(row.Card), "OK\n");
        QString shown;
        TModalDriver driver;
        driver.Expect({TModalDriver::On<TOptionForm>([&](TOptionForm* form) {
            QTest::mouseClick(form->ReadAuthCardBtn, Qt::LeftButton);
            shown = form->HotelIdEdit->text();
            QTest::mouseClick(form->CancelBtn, Qt::LeftButton);
        })});
        if (row.Refused) {
            driver.Expect({driver.AnswerBox()});
        }
        ShowOptions();
        EXPECT_TRUE(driver.AllStepsDone());
        EXPECT_TRUE(driver.Unexpected.isEmpty()) << driver.Unexpected.join(',').toStdString();
        EXPECT_TRUE(shown.toStdString().starts_with(row.Shown)) << shown.toStdString();
        ASSERT_EQ(driver.Boxes.size(), row.Refused ? 1u : 0u);
        if (row.Refused) {
            EXPECT_EQ(driver.Boxes[0].Text.toStdString(), "错误的授权码");
        }
    }
    // COM1 is the list's first entry: index 0, as the library expects it.
    const std::vector<std::string> calls = TracedCalls(2);
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "ReadSysPasCard(0) = \"8765432112345678\"");
    EXPECT_TRUE(calls[1].starts_with("ReadSysPasCard(0) = \"Error")) << calls[1];
}

// The dialogs over the hostile shims, each misbehaving as its cue says.
class WineHostileDialogsTest : public WineDialogsTest {
protected:
    WineHostileDialogsTest() { hostile_ = true; }
};

TEST_F(WineHostileDialogsTest, AnAuthorizationTextBeyondTheBoundIsCutAndTheLogSaysSo) {
    HostileCue(folder_, "ReadSysPasCard long 100000\n");
    QString shown;
    TModalDriver driver;
    driver.Expect({TModalDriver::On<TOptionForm>([&](TOptionForm* form) {
        QTest::mouseClick(form->ReadAuthCardBtn, Qt::LeftButton);
        shown = form->HotelIdEdit->text();
        QTest::mouseClick(form->CancelBtn, Qt::LeftButton);
    })});
    ShowOptions();
    EXPECT_TRUE(driver.AllStepsDone());
    EXPECT_TRUE(driver.Unexpected.isEmpty()) << driver.Unexpected.join(',').toStdString();
    EXPECT_EQ(shown.toStdString(), std::string(rfbridge::MaxLibraryText, 'L'));
    const auto entries = LogEntries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         "编码器桥接程序: ReadSysPasCard返回的文本超过1024字节，只传回了前1024字节"),
              1)
        << ::testing::PrintToString(entries);
    const std::vector<std::string> calls = TracedCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "ReadSysPasCard(0) = \"" + std::string(rfbridge::MaxLibraryText, 'L') + "\", cut");
}

} // namespace

int main(int argc, char** argv) {
    // The dialogs need an application; none of them is ever seen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
