// The encoder's options dialog and the test dialog, driven through their controls over the fake vendor
// libraries, with a real record store and log in a temporary folder; and what every dialog shares.
#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/FairLockUnit.h"
#include "common/SharedLibrary.h"
#include "common/TextUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "encoder/VendorLibraryUnit.h"
#include "FakeVendor.h"
#include "FixedClock.h"
#include "forms/FormSupportUnit.h"
#include "gui/ChangePasswordFormUnit.h"
#include "gui/CheckPasswordFormUnit.h"
#include "gui/DoorlockTestFormUnit.h"
#include "gui/OptionFormUnit.h"
#include "LogReader.h"
#include "ModalDriver.h"
#include "operations/RequestContextUnit.h"
#include "OperatorInput.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "RecordStoreSupport.h"
#include "settings/OptionUnit.h"
#include "settings/PasswordHashUnit.h"
#include "settings/SysOptionUnit.h"
#include "SettingsAndLog.h"
#include "TempFolder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const QString Notice = QStringLiteral("提示");
const QString Restart = QStringLiteral("请重新启动程序,以启用设置的参数！");
const QString WrongAuthCard = QStringLiteral("错误的授权码");
const QString AppTitle = QStringLiteral("Ostrel门锁接口");
const std::string HotelId = "12345678";
const std::string Password = "Secret7";

// Kept for the whole run and opened from the folder that init gives TVendorLibraries, so the
// answers set and the calls read here belong to the library the driver works with. That state
// outlives a test, which is why init resets it.
const TFakeVendor& FakeVendor() {
    static const TFakeVendor fake(std::string(FAKE_VENDOR_DIR) + "/" + SharedLibraryFileName("scRFwt7"));
    return fake;
}

// scRFwt8 is a library of its own, with its own answers and calls.
const TFakeVendor& FakeVendor8() {
    static const TFakeVendor fake(std::string(FAKE_VENDOR_DIR) + "/" + SharedLibraryFileName("scRFwt8"));
    return fake;
}

// The RF driver over the fake libraries that also looks up the room's time in Store at the moment the encoder
// is asked to write, which shows what the store held before the write.
class TObservedDoorlock : public TScRF75Doorlock {
public:
    // The libraries, options and store are borrowed and must outlive the driver; cleanup destroys
    // them in that order.
    TObservedDoorlock(TVendorLibraries& libraries, const TOption& options, TLog log,
                      TDoorlockRecordManager& store)
        : TScRF75Doorlock(libraries, options, log), Store(store) {}

    // The lookup stands before the base call, so it is recorded even when the write then fails or
    // throws. The room's key is the three codes joined: "00", "01" and "01" give "000101".
    bool IssueCard(const TGuestCard& Card, int64_t& CardNo) override {
        LookupAtIssue = Store.LookUpLastCheckInTime(Card.BuildingCode + Card.FloorCode + Card.RoomCode);
        return TScRF75Doorlock::IssueCard(Card, CardNo);
    }

    TDoorlockRecordManager& Store;
    // Empty until a write reaches the driver, which tells "the encoder was not asked" from "the
    // room was not found".
    std::optional<TRoomTimeLookup> LookupAtIssue;
};

// A clock that only the context it is given to reads, at one moment.
class TStillClock : public TClock {
public:
    explicit TStillClock(TDateTime now) : now_(now) {}
    TDateTime Now() const override { return now_; }
    int64_t WallOffsetMs() const override { return 0; }

private:
    const TDateTime now_;
};

// Enter pressed where the focus is, as the operator's keyboard sends it.
void PressEnterOn(QWidget* widget) {
    // The focus has to move first: in a QDialog an auto-default button becomes the default button
    // while it has the focus, so Enter on Cancel must press Cancel and not OK. A key sent without
    // the focus would not test that.
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_Return);
}

// The calls into both libraries, scRFwt7's first.
std::vector<std::string> Calls() {
    // The order between the two libraries is lost: a scRFwt8 call made first still comes after the
    // calls of scRFwt7.
    std::vector<std::string> calls = FakeVendor().Calls();
    for (std::string& call : FakeVendor8().Calls()) {
        calls.push_back(std::move(call));
    }
    return calls;
}

bool HasCallStartingWith(const std::string& prefix) {
    const std::vector<std::string> calls = Calls();
    // rfind from position 0 can match only at the start of the text, so "OPEN_COM(" finds
    // "OPEN_COM(1)" whatever the argument is.
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
}

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

// The test dialog shown, its times and copy box set to what the write tests use.
struct TWriteCardDialog {
    // The building, floor and room codes keep the form's defaults 00, 01 and 01, which is why the
    // write tests expect room 000101. Both times are typed over the ones the form took from the
    // clock.
    TWriteCardDialog(bool isCopy, const TRequestContext& context) : Form(nullptr, context) {
        Form.show();
        Enter(Form.CheckInDateTimeTxt, QStringLiteral("2024-03-05 08:15:00"));
        Enter(Form.CheckOutDateTimeTxt, QStringLiteral("2024-03-06 12:00:00"));
        Form.IsCopyCheckBox->setChecked(isCopy);
    }
    // The whole write, with any box it opens, runs inside this click. A step for the modal driver
    // must therefore be given before the press, and the results can be checked right after it.
    void PressWrite() { QTest::mouseClick(Form.WriteCardBtn, Qt::LeftButton); }

    TDoorlockTestForm Form;
};

} // namespace

// Drives the dialogs as an operator would and then looks at what reached the fake libraries, the
// log, the option file and the store. Qt Test runs initTestCase once, and init and cleanup around
// each test and each data row, so no row inherits files or settings. A slot ending in _data fills
// the table for the slot of the same name without that ending.
class TDialogsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void messageBoxButtonReadsOk();
    void optionsDialogLayout();
    void optionsPortChosenIgnoringCase_data();
    void optionsPortChosenIgnoringCase();
    void readAuthCardPassesIndexAndShowsAnswer_data();
    void readAuthCardPassesIndexAndShowsAnswer();
    void optionsSaveFailureReachesErrorBoxAndCloses();
    void enterFollowsFocus_data();
    void enterFollowsFocus();
    void testDialogLayout();
    void testDialogTimesFromClock();
    void readCardShowsNumber_data();
    void readCardShowsNumber();
    void writeCardUsesTypedTimes();
    void writeCopyCardEntersRoomBeforeEncoder();
    void failedWriteStillStoresRecord();
    void unreadableTimeTouchesNothing();
    void unreadableCardNumberAfterWriteShowsErrorAndStoresNothing();
    void cardThatOpensNoDoorTouchesNothing();
    void emptiedCodesGiveEmptyRoom();
    void buttonWaitsForRunningRequest_data();
    void buttonWaitsForRunningRequest();
    void otherButtonsReachDriver();

private:
    std::string OptionFile() const { return (folder_->Path() / "Option.ini").string(); }
    // Named with '/' as the program names its files: the journal goes beside the store.
    std::string StoreFile() const { return (folder_->Path() / "Client.mdb").generic_string(); }
    // The settings, the libraries, the driver and the store share this one log, so the order of
    // its entries shows the order of their work.
    std::vector<std::string> LogEntries() const { return ReadLogEntries(settings_->Log.FileName); }
    // The test dialog's card runs over this test's settings, log, store, driver, encoder lock and clock.
    // The clock is the one the log and the store read too, unless another is given.
    TRequestContext Context(const TClock* clock = nullptr) {
        // Can be called only between init and cleanup, since it dereferences the members made
        // there. The lock handed on is the test's own, so a test that takes encoderLock_ holds up
        // the dialog's buttons.
        return {settings_->SysOptions, TLog(&settings_->Log),
                store_.get(),          *doorlock_,
                encoderLock_,          clock != nullptr ? *clock : *clock_};
    }
    TOption& Options() { return settings_->Options; }
    TSysOption& SysOptions() { return settings_->SysOptions; }
    // What the store holds once its writer has handed on everything written so far.
    std::vector<std::vector<std::string>> Query(const std::string& sql) const {
        store_->WaitUntilStored(std::chrono::seconds(10));
        // Read through a connection of the test's own, past the record manager, so a time the
        // manager merely remembers does not pass for a stored one.
        return TTestDatabase(StoreFile()).Rows(sql);
    }

    // Held by the test dialog's and the options dialog's encoder buttons, and by a request a test plays.
    TFairLock encoderLock_;
    // These members depend on the ones declared above them: the store, the libraries and the
    // driver write to the log in settings_, and the driver also borrows the options, the libraries
    // and the store. A new member belongs below what it uses, and in the matching places of init
    // and cleanup.
    std::unique_ptr<TTempFolder> folder_;
    std::unique_ptr<TSettingsAndLog> settings_;
    std::unique_ptr<TDoorlockRecordManager> store_;
    std::unique_ptr<TVendorLibraries> libraries_;
    std::unique_ptr<TObservedDoorlock> doorlock_;
    std::unique_ptr<TFixedClock> clock_;
};

void TDialogsTest::initTestCase() {
    // Boxes that are given no caption of their own show this title, and the error box tests
    // compare it.
    SetApplicationTitle(AppTitle);
    // The formats hold for the whole process and decide how typed times are read and how the
    // dialog writes its own, so they are set before the first form is made.
    SetFormatSettings({"yyyy-MM-dd", "yyyy-MM-dd", '-', "hh:mm:ss", "hh:mm:ss", ':', false});
}

void TDialogsTest::init() {
    folder_ = std::make_unique<TTempFolder>();
    // The fake libraries stay loaded from test to test; without the resets the calls and set
    // answers of the test before would show up in this one.
    FakeVendor().Reset();
    FakeVendor8().Reset();
    // Written before the settings are built from it. The switches for the store, such as
    // SaveDoorlockRecord, are not in the file, so a test sets those it relies on.
    WriteFileBytes(OptionFile(), "[SysOption]\r\nPassword=" + HashPassword(Password, 1000) +
                                     "\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=" + HotelId + "\r\n");
    settings_ = std::make_unique<TSettingsAndLog>(folder_->Path() / "test.LOG", OptionFile());
    // The database has to exist before the record manager opens it.
    MakeRecordStore(StoreFile());
    store_ = std::make_unique<TDoorlockRecordManager>(StoreFile(), TLog(&settings_->Log));
    store_->Open();
    libraries_ = std::make_unique<TVendorLibraries>(FAKE_VENDOR_DIR, TLog(&settings_->Log));
    doorlock_ =
        std::make_unique<TObservedDoorlock>(*libraries_, settings_->Options, TLog(&settings_->Log), *store_);
    // The expected times follow from this moment: the test dialog offers a check-in one hour
    // earlier, 13:07:59, and a check-out two days later, and a copied card with a delay of 30
    // minutes starts at 13:37:59.
    clock_ = std::make_unique<TFixedClock>(EncodeDateTime(2024, 3, 5, 14, 7, 59));
}

void TDialogsTest::cleanup() {
    // The reverse of init: the driver goes before the libraries and the store it borrows, the
    // store before the log it writes to. The folder goes last, once its files are no longer in
    // use; Windows does not delete a file that is open.
    clock_.reset();
    doorlock_.reset();
    libraries_.reset();
    store_.reset();
    settings_.reset();
    folder_.reset();
}

void TDialogsTest::messageBoxButtonReadsOk() {
    TModalDriver driver;
    // Steps are given before the boxes open, because a modal box blocks the test in its own event
    // loop until the driver answers it. The driver takes the steps in this order.
    driver.Expect({driver.AnswerBox(), driver.AnswerBox()});
    ShowMessageBox(nullptr, QMessageBox::Information, Notice, Restart);
    ShowErrorBox(nullptr, QStringLiteral("failure"));

    QVERIFY(driver.AllStepsDone());
    QCOMPARE(driver.Boxes.size(), std::size_t{2});
    for (const TBoxSeen& box : driver.Boxes) {
        // Comparing the whole list checks two things: the box has a single button, and its text is
        // Chinese although no translation is installed yet.
        QCOMPARE(box.Buttons, QStringList{QStringLiteral("确定")});
    }
    // ShowErrorBox takes no caption; the application's title set in initTestCase appears instead.
    QCOMPARE(driver.Boxes[1].Caption, AppTitle);

    // Qt's own texts come from the system's Chinese translations (scripts/deps.sh installs them).
    InstallChineseTranslations(*QCoreApplication::instance());
    // A box made by Qt alone, without the program's helpers, so its button texts can come only
    // from the translations just installed.
    QMessageBox plain(QMessageBox::NoIcon, Notice, Restart, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(plain.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    QCOMPARE(plain.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
}

namespace {

struct TControlRow {
    // The widget's object name, by which findChild looks it up.
    const char* Name;
    // In the coordinates of the control's parent, as QWidget::geometry gives it.
    QRect Geometry;
    QString Text;
};

QString TextOf(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return label->text();
    }
    // QAbstractButton takes in the check box as well as the push buttons.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        return button->text();
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        return edit->text();
    }
    if (auto* list = qobject_cast<QComboBox*>(widget)) {
        return list->currentText();
    }
    // A widget of another kind has no text here; a null QString compares equal to an empty one.
    return QString();
}

// The checks inside return from this function alone. The first mismatch marks the test as failed
// and skips the remaining rows, while the calling test goes on with its own checks.
void CompareControls(QWidget* form, const std::vector<TControlRow>& rows) {
    for (const TControlRow& row : rows) {
        auto* control = form->findChild<QWidget*>(QString::fromLatin1(row.Name));
        // A missing control is reported by its name; without this check the next line would
        // dereference null.
        QVERIFY2(control != nullptr, row.Name);
        QCOMPARE(control->geometry(), row.Geometry);
        QCOMPARE(TextOf(control), row.Text);
    }
}

// The widgets that Tab reaches, in order, starting at first.
QStringList TabChain(QWidget* first, int count) {
    QStringList chain;
    QWidget* widget = first;
    // The focus chain is a ring. The walk ends with count names or when it is back at first, so
    // asking for more widgets than there are gives a shorter list and no endless loop.
    while (chain.size() < count) {
        // The chain also holds widgets that Tab passes over, such as labels, and nameless inner
        // ones; both are left out. Whether a widget is visible is not asked, so the form need not
        // be shown.
        if ((widget->focusPolicy() & Qt::TabFocus) != 0 && !widget->objectName().isEmpty() &&
            !chain.contains(widget->objectName())) {
            chain.append(widget->objectName());
        }
        widget = widget->nextInFocusChain();
        if (widget == first) {
            break;
        }
    }
    return chain;
}

} // namespace

void TDialogsTest::optionsDialogLayout() {
    TOptionForm form(nullptr, *libraries_, Options(), encoderLock_);
    QCOMPARE(form.windowTitle(), QStringLiteral("第二代57卡智能门锁(Ver7.7)"));
    QCOMPARE(form.size(), QSize(389, 216));
    // Equal limits mean that the operator cannot resize the window.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    CompareControls(&form, {
                               {"Label3", QRect(44, 35, 48, 13), QStringLiteral("端    口：")},
                               {"PortNameCmb", QRect(120, 31, 129, 21), QStringLiteral("COM1")},
                               {"Label1", QRect(20, 83, 84, 13), QStringLiteral("16位酒店代码：")},
                               {"HotelIdEdit", QRect(120, 80, 129, 21), Text(HotelId)},
                               {"ReadAuthCardBtn", QRect(256, 80, 75, 25), QStringLiteral("读授权卡")},
                               {"Label2", QRect(118, 112, 228, 13),
                                QStringLiteral("如果不知道酒店代码可以通过读授权卡获取")},
                               {"OKBtn", QRect(90, 156, 73, 23), QStringLiteral("确定")},
                               {"CancelBtn", QRect(202, 156, 73, 23), QStringLiteral("取消")},
                           });
    QStringList items;
    for (int i = 0; i < form.PortNameCmb->count(); ++i) {
        items.append(form.PortNameCmb->itemText(i));
    }
    // The order matters as well as the names: reading the authorization card passes the index of
    // the chosen entry to the library, so COM1 has to stand at 0.
    QCOMPARE(items, (QStringList{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"}));
    // A name outside the list cannot be typed, and one that comes from the file leaves the box
    // without a choice.
    QVERIFY(!form.PortNameCmb->isEditable());
    // This is QLineEdit's own default: the dialog sets no limit, though its label speaks of 16
    // places.
    QCOMPARE(form.HotelIdEdit->maxLength(), 32767);
    // This is what makes Enter in the hotel code field confirm the dialog.
    QVERIFY(form.OKBtn->isDefault());
    // Tab visits both closing buttons before the hotel code, which differs from the order on the
    // window.
    QCOMPARE(TabChain(form.PortNameCmb, 5),
             (QStringList{"PortNameCmb", "OKBtn", "CancelBtn", "HotelIdEdit", "ReadAuthCardBtn"}));
}

void TDialogsTest::optionsPortChosenIgnoringCase_data() {
    QTest::addColumn<QString>("portName");
    // The entry the dialog shows chosen, counted from 0; -1 when there is none.
    QTest::addColumn<int>("index");
    // The name kept after OK, in the spelling of the list.
    QTest::addColumn<QString>("stored");
    QTest::newRow("small letters") << QStringLiteral("com3") << 2 << QStringLiteral("COM3");
    // With no entry chosen, OK stores an empty name: COM10 is replaced, not kept.
    QTest::newRow("outside the list") << QStringLiteral("COM10") << -1 << QString();
    QTest::newRow("empty") << QString() << -1 << QString();
    QTest::newRow("last") << QStringLiteral("COM9") << 8 << QStringLiteral("COM9");
}

void TDialogsTest::optionsPortChosenIgnoringCase() {
    QFETCH(QString, portName);
    QFETCH(int, index);
    QFETCH(QString, stored);
    Options().PortName.Set(portName.toStdString());

    // A combo box does not give -2, so a step that never ran cannot pass for the expected -1.
    int shownIndex = -2;
    QString shownText;
    QString shownHotelId;
    TModalDriver driver;
    // The values are copied out and compared after the dialog has closed. A failed check in here
    // would return from the lambda alone and leave the dialog open before OK is pressed.
    driver.Expect({TModalDriver::On<TOptionForm>([&](TOptionForm* form) {
                       shownIndex = form->PortNameCmb->currentIndex();
                       shownText = form->PortNameCmb->currentText();
                       shownHotelId = form->HotelIdEdit->text();
                       // Stored as typed, blanks and all.
                       Enter(form->HotelIdEdit, QStringLiteral(" 87 65 "));
                       QTest::mouseClick(form->OKBtn, Qt::LeftButton);
                   }),
                   driver.AnswerBox()});
    ShowOptionForm(*libraries_, Options(), encoderLock_);

    QVERIFY(driver.AllStepsDone());
    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    QCOMPARE(shownIndex, index);
    QCOMPARE(shownText, index < 0 ? QString() : stored);
    QCOMPARE(shownHotelId, Text(HotelId));
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    QCOMPARE(driver.Boxes[0].Text, Restart);
    QCOMPARE(driver.Boxes[0].Caption, Notice);
    QCOMPARE(driver.Boxes[0].Icon, QMessageBox::Information);
    QCOMPARE(Text(Options().PortName.Get()), stored);
    QCOMPARE(Options().HotelId.Get(), std::string(" 87 65 "));
    // A second object reads the file anew, which shows that the choice reached the disk and not
    // just the options in memory.
    TOption reloaded(OptionFile());
    reloaded.LoadFromFile();
    QCOMPARE(Text(reloaded.PortName.Get()), stored);
    // The raw bytes are searched, so the blanks around the code are seen as written, whatever a
    // reader of the file does with them.
    QVERIFY(ReadFileBytes(OptionFile()).find("\r\nHotelId= 87 65 \r\n") != std::string::npos);
}

void TDialogsTest::readAuthCardPassesIndexAndShowsAnswer_data() {
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QByteArray>("answer"); // GBK bytes; a null array answers a null pointer
    // The index handed to ReadSysPasCard as text: COM1 is 0, COM9 is 8.
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("edit");
    // An answer is refused when it starts with "Error" in exactly these letters. "Err" is too
    // short and "error" has the wrong case, so both pass as a hotel code. The field shows the
    // answer either way.
    QTest::addColumn<bool>("refused");
    QTest::newRow("COM1, a hotel code") << "COM1" << QByteArray("87654321") << "0"
                                        << "87654321" << false;
    QTest::newRow("COM9, an error") << "COM9" << QByteArray("Error 2: no card") << "8"
                                    << "Error 2: no card" << true;
    // COM10 matches no entry, and the index -1 goes to the library as it is.
    QTest::newRow("no port, an error") << "COM10" << QByteArray("Error") << "-1"
                                       << "Error" << true;
    QTest::newRow("shorter than five") << "COM1" << QByteArray("Err") << "0"
                                       << "Err" << false;
    QTest::newRow("small letters") << "COM1" << QByteArray("error: no card") << "0"
                                   << "error: no card" << false;
    // The library answers in GBK; the field has to show the text converted, not its bytes.
    QTest::newRow("GBK text") << "COM2" << QByteArray(Utf8ToGbk("Error 无卡").c_str()) << "1"
                              << QStringLiteral("Error 无卡") << true;
    QTest::newRow("null pointer") << "COM1" << QByteArray() << "0"
                                  << "" << false;
}

void TDialogsTest::readAuthCardPassesIndexAndShowsAnswer() {
    QFETCH(QString, portName);
    QFETCH(QByteArray, answer);
    QFETCH(QString, argument);
    QFETCH(QString, edit);
    QFETCH(bool, refused);
    Options().PortName.Set(portName.toStdString());
    // Null is passed on explicitly, because constData of a null QByteArray points to an empty text
    // and the null pointer row would test something else.
    FakeVendor8().SetSysPasCard(answer.isNull() ? nullptr : answer.constData());
    const std::string fileBefore = ReadFileBytes(OptionFile());

    QString editAfterRead;
    TModalDriver driver;
    driver.Expect({TModalDriver::On<TOptionForm>([&](TOptionForm* form) {
        // For a refused answer the error box opens inside this click and is answered there, so the
        // text is read after the box has closed. Its step is served while this one is still
        // running.
        QTest::mouseClick(form->ReadAuthCardBtn, Qt::LeftButton);
        editAfterRead = form->HotelIdEdit->text();
        // Cancel after the read: nothing is stored.
        QTest::mouseClick(form->CancelBtn, Qt::LeftButton);
    })});
    // Added behind the dialog's step. An accepted answer gets no step, so a box there would be
    // noted as unexpected.
    if (refused) {
        driver.Expect({driver.AnswerBox()});
    }
    ShowOptionForm(*libraries_, Options(), encoderLock_);

    QVERIFY(driver.AllStepsDone());
    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    // The single call shows that reading the authorization card neither opens a port nor touches
    // scRFwt7.
    QCOMPARE(Calls(), std::vector<std::string>{"ReadSysPasCard(" + argument.toStdString() + ")"});
    QCOMPARE(editAfterRead, edit);
    QCOMPARE(driver.Boxes.size(), std::size_t{refused ? 1u : 0u});
    if (refused) {
        QCOMPARE(driver.Boxes[0].Text, WrongAuthCard);
        QCOMPARE(driver.Boxes[0].Icon, QMessageBox::NoIcon);
    }
    QCOMPARE(Options().HotelId.Get(), HotelId);
    QVERIFY(ReadFileBytes(OptionFile()) == fileBefore);
}

void TDialogsTest::optionsSaveFailureReachesErrorBoxAndCloses() {
    fs::permissions(OptionFile(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Opening for append tests whether the permissions bind this user, without changing the
    // content.
    if (std::ofstream(OptionFile(), std::ios::app).is_open()) {
        // Root writes read-only files; a folder in the file's place refuses even root. Windows deletes no
        // file marked read-only.
        fs::permissions(OptionFile(), fs::perms::owner_write, fs::perm_options::add);
        fs::remove(OptionFile());
        fs::create_directory(OptionFile());
    }

    TModalDriver driver;
    driver.Expect({TModalDriver::On<TOptionForm>([&](TOptionForm* form) {
                       // Index 4 is COM5, a change from the COM1 that init wrote.
                       form->PortNameCmb->setCurrentIndex(4);
                       Enter(form->HotelIdEdit, QStringLiteral("11112222"));
                       QTest::mouseClick(form->OKBtn, Qt::LeftButton);
                   }),
                   driver.AnswerBox()});
    TOptionForm form(nullptr, *libraries_, Options(), encoderLock_);
    // The form is run directly because its result is wanted: the dialog closes as accepted even
    // though the file could not be written.
    const int result = form.exec();

    QVERIFY(driver.AllStepsDone());
    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    QCOMPARE(result, int(QDialog::Accepted));
    // One box in all: the error takes the place of the notice that asks for a restart.
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    QCOMPARE(driver.Boxes[0].Text, QStringLiteral("Unable to write to ") + Text(OptionFile()));
    QCOMPARE(driver.Boxes[0].Caption, AppTitle);
    QCOMPARE(driver.Boxes[0].Icon, QMessageBox::Critical);
    // The new values stay in memory for the rest of the run.
    QCOMPARE(Options().PortName.Get(), std::string("COM5"));
    QCOMPARE(Options().HotelId.Get(), std::string("11112222"));
}

namespace {

// One value for each dialog that enterFollowsFocus runs; a new one needs its case in the switch
// there and its two rows.
enum class TDialogKind { CheckPassword, ChangePassword, Options };

} // namespace

// Lets the enum travel through addColumn and QFETCH, which keep values by their meta type. The
// macro has to stand at global scope and before the first use of the type there, so the unnamed
// namespace is closed above it.
Q_DECLARE_METATYPE(TDialogKind)

void TDialogsTest::enterFollowsFocus_data() {
    QTest::addColumn<TDialogKind>("kind");
    QTest::addColumn<bool>("onCancel");
    QTest::newRow("check password, edit") << TDialogKind::CheckPassword << false;
    QTest::newRow("check password, cancel") << TDialogKind::CheckPassword << true;
    QTest::newRow("change password, edit") << TDialogKind::ChangePassword << false;
    QTest::newRow("change password, cancel") << TDialogKind::ChangePassword << true;
    QTest::newRow("options, edit") << TDialogKind::Options << false;
    QTest::newRow("options, cancel") << TDialogKind::Options << true;
}

void TDialogsTest::enterFollowsFocus() {
    QFETCH(TDialogKind, kind);
    QFETCH(bool, onCancel);
    const std::string fileBefore = ReadFileBytes(OptionFile());

    TModalDriver driver;
    // True when the confirming path took effect: the password was accepted, the new password is
    // valid, or the dialog was accepted with the new hotel code.
    bool confirmed = false;
    switch (kind) {
    case TDialogKind::CheckPassword: {
        driver.Expect({TModalDriver::On<TCheckPasswordForm>([&](TCheckPasswordForm* dialog) {
            // The right password is typed in the cancel row too, so a refusal there can come only
            // from Cancel.
            Enter(dialog->edtPswd, Text(Password));
            // The two branches have different pointer types, and the cast gives the conditional a
            // common one.
            PressEnterOn(onCancel ? static_cast<QWidget*>(dialog->btnCancel) : dialog->edtPswd);
        })});
        confirmed = CheckAdminPassword(nullptr, SysOptions());
        break;
    }
    case TDialogKind::ChangePassword: {
        driver.Expect({TModalDriver::On<TChangePasswordForm>([&](TChangePasswordForm* dialog) {
            Enter(dialog->edtPswd, QStringLiteral("NewPass1"));
            Enter(dialog->edtConfirmPswd, QStringLiteral("NewPass1"));
            PressEnterOn(onCancel ? static_cast<QWidget*>(dialog->btnCancel) : dialog->edtConfirmPswd);
        })});
        // A changed password is followed by one box. After Cancel none opens, and a step waiting
        // for it would leave AllStepsDone false.
        if (!onCancel) {
            driver.Expect({driver.AnswerBox()});
        }
        ChangeAdminPassword(nullptr, SysOptions());
        confirmed = SysOptions().CheckPassword("NewPass1");
        break;
    }
    case TDialogKind::Options: {
        driver.Expect({TModalDriver::On<TOptionForm>([&](TOptionForm* form) {
            Enter(form->HotelIdEdit, QStringLiteral("99990000"));
            PressEnterOn(onCancel ? static_cast<QWidget*>(form->CancelBtn) : form->HotelIdEdit);
        })});
        if (!onCancel) {
            driver.Expect({driver.AnswerBox()});
        }
        TOptionForm form(nullptr, *libraries_, Options(), encoderLock_);
        // Both parts count: the dialog's result alone would not show that the typed code was taken
        // over.
        confirmed = form.exec() == QDialog::Accepted && Options().HotelId.Get() == "99990000";
        break;
    }
    }

    QVERIFY(driver.AllStepsDone());
    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    QCOMPARE(confirmed, !onCancel);
    if (onCancel) {
        QVERIFY(driver.Boxes.empty());
        QVERIFY(ReadFileBytes(OptionFile()) == fileBefore);
    } else if (kind != TDialogKind::CheckPassword) {
        // The password check is left out because it stores nothing, so an unchanged file is right
        // there.
        QVERIFY(ReadFileBytes(OptionFile()) != fileBefore);
    }
}

void TDialogsTest::testDialogLayout() {
    TDoorlockTestForm form(nullptr, Context());
    QCOMPARE(form.windowTitle(), QStringLiteral("测试"));
    QCOMPARE(form.size(), QSize(599, 394));
    QCOMPARE(form.minimumSize(), form.maximumSize());
    CompareControls(
        &form, {
                   {"OpenPortBtn", QRect(144, 24, 75, 25), QStringLiteral("打开串口")},
                   {"beepBtn", QRect(280, 24, 75, 25), QStringLiteral("Beep")},
                   {"ClosePortBtn", QRect(424, 24, 75, 25), QStringLiteral("关闭串口")},
                   {"Label2", QRect(104, 152, 27, 13), QStringLiteral("楼号:")},
                   {"RoomBuildingCodeTxt", QRect(160, 152, 71, 21), QStringLiteral("00")},
                   {"Label3", QRect(248, 152, 27, 13), QStringLiteral("楼层:")},
                   {"RoomFloorCodeTxt", QRect(280, 152, 71, 21), QStringLiteral("01")},
                   {"Label4", QRect(392, 152, 27, 13), QStringLiteral("房号:")},
                   {"RoomNoTxt", QRect(424, 152, 71, 21), QStringLiteral("01")},
                   {"Label7", QRect(96, 200, 60, 13), QStringLiteral("起始时间：")},
                   {"CheckInDateTimeTxt", QRect(160, 200, 121, 21), QStringLiteral("2024-03-05 13:07:59")},
                   {"Label8", QRect(304, 200, 12, 13), QStringLiteral("到")},
                   {"CheckOutDateTimeTxt", QRect(336, 200, 121, 21), QStringLiteral("2024-03-07 14:07:59")},
                   {"WriteCardBtn", QRect(424, 248, 75, 25), QStringLiteral("写卡")},
                   {"IsCopyCheckBox", QRect(320, 256, 57, 17), QStringLiteral("复制")},
                   {"Label1", QRect(104, 312, 24, 13), QStringLiteral("卡号")},
                   {"CardNoTxt", QRect(160, 304, 121, 21), QString()},
                   {"ReadCardBtn", QRect(320, 304, 75, 25), QStringLiteral("读卡")},
                   {"EraseCardBtn", QRect(424, 304, 75, 25), QStringLiteral("销卡")},
               });
    QVERIFY(!form.IsCopyCheckBox->isChecked());
    // All 13 widgets that take the Tab focus. The order does not follow the window: the card
    // number comes third, and the beep button and the copy box come last.
    QCOMPARE(TabChain(form.OpenPortBtn, 13),
             (QStringList{"OpenPortBtn", "ClosePortBtn", "CardNoTxt", "RoomNoTxt", "RoomFloorCodeTxt",
                          "RoomBuildingCodeTxt", "ReadCardBtn", "WriteCardBtn", "EraseCardBtn",
                          "CheckInDateTimeTxt", "CheckOutDateTimeTxt", "beepBtn", "IsCopyCheckBox"}));
}

void TDialogsTest::testDialogTimesFromClock() {
    // The context's clock, not the one the rest of the process reads (2024-03-05 14:07:59).
    const TStillClock contextClock(EncodeDateTime(2024, 3, 1, 0, 30, 0));
    TDoorlockTestForm form(nullptr, Context(&contextClock));
    // One hour before 00:30 on 1 March crosses midnight and the month, and 2024 is a leap year, so
    // the day is 29 February. The check-out is two days after the clock's moment.
    QCOMPARE(form.CheckInDateTimeTxt->text(), QStringLiteral("2024-02-29 23:30:00"));
    QCOMPARE(form.CheckOutDateTimeTxt->text(), QStringLiteral("2024-03-03 00:30:00"));
}

void TDialogsTest::readCardShowsNumber_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("cardId");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("logLine");
    // Result 2 means failure, so the identifier set beside it, which would read as 31, is not used
    // and the field shows 0.
    QTest::newRow("no card") << 2 << QByteArray("1F") << "0" << QStringLiteral("读卡失败发卡机上没有卡!");
    // The identifier is a hexadecimal number: A1B2C3D4 is 2712847316.
    QTest::newRow("a card") << 0 << QByteArray("A1B2C3D4") << "2712847316"
                            << QStringLiteral("读卡成功,卡号为:2712847316");
    // An empty log line marks this row for the test. The call succeeds, but its answer is no
    // number, so the field keeps the text it had.
    QTest::newRow("unreadable identifier") << 0 << QByteArray("XYZ") << "kept" << QString();
}

void TDialogsTest::readCardShowsNumber() {
    QFETCH(int, result);
    QFETCH(QByteArray, cardId);
    QFETCH(QString, shown);
    QFETCH(QString, logLine);
    FakeVendor().SetResult("ReadCardID", result);
    // One more than the text's length takes in the zero that QByteArray keeps behind its data, so
    // "1F" is handed over as three characters and ends as a C string does.
    FakeVendor().SetCardId(std::string(cardId.constData(), static_cast<std::size_t>(cardId.size()) + 1));
    const bool unreadable = logLine.isEmpty();

    TDoorlockTestForm form(nullptr, Context());
    form.show();
    // A text that no read gives, so a field left alone can be told from one set to 0.
    form.CardNoTxt->setText(QStringLiteral("kept"));
    TModalDriver driver;
    if (unreadable) {
        driver.Expect({driver.AnswerBox()});
    }
    QTest::mouseClick(form.ReadCardBtn, Qt::LeftButton);

    QVERIFY(driver.AllStepsDone());
    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    QCOMPARE(form.CardNoTxt->text(), shown);
    // The error ends the operation, not the dialog.
    QVERIFY(form.isVisible());
    if (unreadable) {
        QCOMPARE(driver.Boxes.size(), std::size_t{1});
        QCOMPARE(driver.Boxes[0].Text, QStringLiteral("卡片标识'XYZ'不是有效的卡号"));
        QCOMPARE(driver.Boxes[0].Caption, AppTitle);
    } else {
        QCOMPARE(LogEntries().back(), logLine.toStdString());
    }
}

void TDialogsTest::writeCardUsesTypedTimes() {
    // With the native store off, neither delay may move the start. Both are set to values that
    // would show: 30 or 45 minutes would change the 0815 in the call and the times in the record.
    SysOptions().UseNativeDoorlockDb.Set(false);
    SysOptions().DelayMinutes.Set(30);
    SysOptions().DelayMinutes2.Set(45);
    SysOptions().SaveDoorlockRecord.Set(true);
    // Nine characters: the eight digits and the closing zero.
    FakeVendor().SetCardId(std::string("A1B2C3D4", 9));

    TWriteCardDialog dialog(false, Context());
    // Given no steps: this write is to open no box, and one that does open is noted in Unexpected.
    TModalDriver driver;
    dialog.PressWrite();

    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    // The times go to the encoder to the minute, as two digits each for year, month, day, hour and
    // minute: 2024-03-05 08:15:00 becomes 2403050815. After the write the card's number is read
    // back with a second call.
    QCOMPARE(Calls(), (std::vector<std::string>{"myRFGuestCard(" + HotelId + "000101" + "2403050815" +
                                                    "2403061200" + GuestCardFixedCode + ")",
                                                "ReadCardID(fresh)"}));
    // Both check-in columns hold the typed start. OpratingTime is the moment of the fixed clock,
    // so it shows when the card was written and not when the stay begins.
    QCOMPARE(Query("SELECT RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                   "CheckOutTime, IsCopy, GuestName, OpratingTime FROM T_IssueCardRecord"),
             (std::vector<std::vector<std::string>>{
                 {"", "2712847316", "000101", "1", "2024-03-05 08:15:00.000", "2024-03-05 08:15:00.000",
                  "2024-03-06 12:00:00.000", "0", "Test", "2024-03-05 14:07:59.000"}}));
    // With the native store off, the room's time is not kept.
    QVERIFY(Query("SELECT * FROM T_Room").empty());
}

void TDialogsTest::writeCopyCardEntersRoomBeforeEncoder() {
    SysOptions().UseNativeDoorlockDb.Set(true);
    SysOptions().DelayMinutes.Set(30);
    // The encoder fails, so a room found in the store afterwards cannot have been entered because
    // a write succeeded.
    FakeVendor().SetResult("myRFGuestCard", 2);

    TWriteCardDialog dialog(true, Context());
    TModalDriver driver;
    dialog.PressWrite();

    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    // Now less DelayMinutes, entered before the encoder was asked, and kept after its failure.
    const TDateTime start = EncodeDateTime(2024, 3, 5, 13, 37, 59);
    // Shows that the encoder was asked at all; the next two checks dereference the lookup.
    QVERIFY(doorlock_->LookupAtIssue.has_value());
    QVERIFY(doorlock_->LookupAtIssue->State == TRoomTimeLookup::TState::Found);
    // Compared as text to the second, since the time is a floating-point number and may differ in
    // its last digits after passing through the store.
    QCOMPARE(FormatDateTime("yyyy-mm-dd hh:nn:ss", doorlock_->LookupAtIssue->Time),
             FormatDateTime("yyyy-mm-dd hh:nn:ss", start));
    // The copy starts at 13:37, not at the typed 08:15; the check-out is still the typed one.
    // After the failed write no card number is read, so there is no second call.
    QCOMPARE(Calls(), (std::vector<std::string>{"myRFGuestCard(" + HotelId + "000101" + "2403051337" +
                                                "2403061200" + GuestCardFixedCode + ")"}));
    QCOMPARE(Query("SELECT RoomNo, LastCheckInTime FROM T_Room"),
             (std::vector<std::vector<std::string>>{{"000101", "2024-03-05 13:37:59.000"}}));
    // The room is named once the store holds its row, which it is given once the encoder is free: after the
    // driver's line.
    const std::vector<std::string> entries = LogEntries();
    // With fewer than two entries, size() - 2 would wrap round to a huge index.
    QVERIFY(entries.size() >= 2);
    QCOMPARE(entries[entries.size() - 2], std::string("发卡失败发卡机上没有卡!"));
    QCOMPARE(entries.back(), std::string("新建房间000101"));
}

void TDialogsTest::failedWriteStillStoresRecord() {
    SysOptions().SaveDoorlockRecord.Set(true);
    FakeVendor().SetResult("myRFGuestCard", 20);

    TWriteCardDialog dialog(false, Context());
    TModalDriver driver;
    dialog.PressWrite();

    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    // A write that fails still leaves its record; the card number is 0 because none was read.
    QCOMPARE(Query("SELECT RegisterId, CardNo, RoomNo, GuestName, IsCopy FROM T_IssueCardRecord"),
             (std::vector<std::vector<std::string>>{{"", "0", "000101", "Test", "0"}}));
}

void TDialogsTest::unreadableTimeTouchesNothing() {
    // The copy box and both switches are on, so a room entered or a record stored too early would
    // leave a trace in the tables checked below.
    SysOptions().UseNativeDoorlockDb.Set(true);
    SysOptions().SaveDoorlockRecord.Set(true);

    TWriteCardDialog dialog(true, Context());
    Enter(dialog.Form.CheckOutDateTimeTxt, QStringLiteral("tomorrow"));
    TModalDriver driver;
    driver.Expect({driver.AnswerBox()});
    dialog.PressWrite();

    QVERIFY(driver.AllStepsDone());
    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    QCOMPARE(driver.Boxes[0].Text, QStringLiteral("'tomorrow'不是有效的日期时间"));
    QCOMPARE(driver.Boxes[0].Caption, AppTitle);
    QCOMPARE(driver.Boxes[0].Icon, QMessageBox::Critical);
    QVERIFY(dialog.Form.isVisible());
    // The typed times are read before anything else is done: no call to the encoder, no room and
    // no record.
    QVERIFY(Calls().empty());
    QVERIFY(Query("SELECT * FROM T_Room").empty());
    QVERIFY(Query("SELECT * FROM T_IssueCardRecord").empty());
}

// The card is written but its identifier is no number: the error box shows the driver's message, and neither
// the room's time nor an issue record is stored for a card whose number is unknown.
void TDialogsTest::unreadableCardNumberAfterWriteShowsErrorAndStoresNothing() {
    SysOptions().UseNativeDoorlockDb.Set(true);
    SysOptions().SaveDoorlockRecord.Set(true);
    // Four characters: the text and its closing zero.
    FakeVendor().SetCardId(std::string("XYZ", 4));

    TWriteCardDialog dialog(false, Context());
    TModalDriver driver;
    driver.Expect({driver.AnswerBox()});
    dialog.PressWrite();

    QVERIFY(driver.AllStepsDone());
    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    QCOMPARE(driver.Boxes[0].Text, QStringLiteral("卡片标识'XYZ'不是有效的卡号"));
    QCOMPARE(driver.Boxes[0].Caption, AppTitle);
    QVERIFY(dialog.Form.isVisible());
    // The write and the reading of the identifier: the error comes from the second call, when the
    // card has already been written.
    QCOMPARE(Calls().size(), std::size_t{2});
    QVERIFY(Query("SELECT * FROM T_Room").empty());
    QVERIFY(Query("SELECT * FROM T_IssueCardRecord").empty());
}

// A check-out that is not later than the check-in, to the minute: no card is tried and nothing stored; the
// dialog shows no outcome, as for a card the encoder fails, and the log says why.
void TDialogsTest::cardThatOpensNoDoorTouchesNothing() {
    SysOptions().SaveDoorlockRecord.Set(true);

    TWriteCardDialog dialog(false, Context());
    // Later than the check-in of 08:15:00 by 59 seconds, yet the same minute. The card carries
    // minutes, so both ends would be 08:15 and the stay empty.
    Enter(dialog.Form.CheckOutDateTimeTxt, QStringLiteral("2024-03-05 08:15:59"));
    TModalDriver driver;
    dialog.PressWrite();

    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    QVERIFY(driver.Boxes.empty());
    QVERIFY(Calls().empty());
    QVERIFY(Query("SELECT * FROM T_IssueCardRecord").empty());
    const std::string refusal =
        "房间000101的卡结束时间2024-03-05 08:15不晚于开始时间2024-03-05 08:15，这张卡打不开门，拒绝发卡";
    // The refusal names both times to the minute, as they are compared.
    QCOMPARE(LogEntries().back(), refusal);
}

void TDialogsTest::emptiedCodesGiveEmptyRoom() {
    SysOptions().SaveDoorlockRecord.Set(true);

    TWriteCardDialog dialog(false, Context());
    dialog.Form.RoomBuildingCodeTxt->clear();
    dialog.Form.RoomFloorCodeTxt->clear();
    dialog.Form.RoomNoTxt->clear();
    TModalDriver driver;
    dialog.PressWrite();

    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    // With all three codes empty nothing stands between the hotel code and the start time. The
    // room is not refused for being empty.
    QCOMPARE(Calls().front(),
             "myRFGuestCard(" + HotelId + "2403050815" + "2403061200" + GuestCardFixedCode + ")");
    // This test sets no identifier, so 31 comes from the answer the fake library gives after
    // Reset.
    QCOMPARE(Query("SELECT RoomNo, CardNo FROM T_IssueCardRecord"),
             (std::vector<std::vector<std::string>>{{"", "31"}}));
}

void TDialogsTest::buttonWaitsForRunningRequest_data() {
    QTest::addColumn<QString>("button");
    // The start of the expected call up to its bracket, so the arguments do not matter here.
    QTest::addColumn<QString>("call");
    QTest::newRow("read card") << "ReadCardBtn"
                               << "ReadCardID(";
    QTest::newRow("write card") << "WriteCardBtn"
                                << "myRFGuestCard(";
    QTest::newRow("erase card") << "EraseCardBtn"
                                << "WriteCardXX(";
    QTest::newRow("open port") << "OpenPortBtn"
                               << "OPEN_COM(";
    QTest::newRow("authorization card") << "ReadAuthCardBtn"
                                        << "ReadSysPasCard(";
}

void TDialogsTest::buttonWaitsForRunningRequest() {
    QFETCH(QString, button);
    QFETCH(QString, call);
    TDoorlockTestForm testForm(nullptr, Context());
    // Both forms are built on encoderLock_, so the one thread below can hold up either of them.
    TOptionForm optionForm(nullptr, *libraries_, Options(), encoderLock_);
    QDialog& form =
        button == QStringLiteral("ReadAuthCardBtn") ? static_cast<QDialog&>(optionForm) : testForm;
    form.show();
    auto* target = form.findChild<QPushButton*>(button);
    QVERIFY(target != nullptr);

    // A request holds the encoder until the window has painted, which it can only do while the button waits.
    std::atomic<bool> held{false};
    std::atomic<bool> painted{false};
    std::atomic<bool> releasedByPaint{false};
    // A count that cannot pass the check below, should the thread never set it.
    std::atomic<std::size_t> callsWhileHeld{99};
    // The lambda uses locals by reference, and no check stands between this start and the join: a
    // QVERIFY returning early would destroy a thread still joinable, which ends the process.
    std::thread request([&] {
        // The lock is taken before held is set, so the click below cannot get ahead of the
        // request.
        std::unique_lock encoder(encoderLock_);
        held = true;
        // A button that blocks the window's thread would keep painted false for ever. After 20
        // seconds the request lets go, and the test fails on releasedByPaint instead of hanging.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!painted && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        releasedByPaint = painted.load();
        // Counted while the lock is still held; it is released when the lambda ends, after this
        // line.
        callsWhileHeld = Calls().size();
    });
    while (!held) {
        std::this_thread::yield();
    }
    // The timer can fire only if the window's thread still handles events during the wait. It is
    // started before the click, since the test gets no further until the click returns.
    QTimer::singleShot(50, &form, [&] { painted = true; });
    TModalDriver driver;
    // Returns when the button has had its turn: it waits for the lock, makes its call and gives
    // the lock back.
    QTest::mouseClick(target, Qt::LeftButton);
    request.join();

    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    QVERIFY(releasedByPaint);
    QCOMPARE(callsWhileHeld.load(), std::size_t{0});
    QVERIFY(HasCallStartingWith(call.toStdString()));
    // The lock is free again once the button is done.
    std::unique_lock after(encoderLock_, std::try_to_lock);
    QVERIFY(after.owns_lock());
}

void TDialogsTest::otherButtonsReachDriver() {
    // scRFwt7 gets the number in the name, so COM3 is opened as 3, whereas the authorization card
    // is read with the index counted from 0.
    Options().PortName.Set("COM3");
    TDoorlockTestForm form(nullptr, Context());
    form.show();
    TModalDriver driver;
    // Opening and closing are each pressed twice in a row. The six presses give five calls below,
    // because the beep button leaves none in the fake library's record.
    for (QPushButton* button : {form.OpenPortBtn, form.OpenPortBtn, form.beepBtn, form.ClosePortBtn,
                                form.ClosePortBtn, form.EraseCardBtn}) {
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    // The dialog keeps no port state: each press goes on to the driver as it is.
    QCOMPARE(Calls(), (std::vector<std::string>{"OPEN_COM(3)", "OPEN_COM(3)", "CLOSE_COM()", "CLOSE_COM()",
                                                "WriteCardXX(" + HotelId + ")"}));
    QCOMPARE(LogEntries().back(), std::string("销卡成功"));
    // Esc does not close a dialog that has no cancel button.
    QTest::keyClick(form.CardNoTxt, Qt::Key_Escape);
    // QDialog by itself closes on Esc, so this holds only as long as the form keeps the key from
    // doing so.
    QVERIFY(form.isVisible());
}

// Supplies main with a QApplication. The included moc file is needed because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TDialogsTest)
#include "DialogsTest.moc"
