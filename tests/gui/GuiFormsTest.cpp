/*
 * Exercises the main window and its dialogs with simulated clicks and keys, then checks texts,
 * settings file, log and listener. Before each test, init() lays down a new folder, an Option.ini
 * and a free port; many tests then start a server with StartServer() and build a TMainForm on it.
 * A modal dialog blocks the call that opens it, so a test gives its answers to a TModalDriver
 * first, triggers the action, and afterwards checks that the steps ran and nothing unexpected
 * opened. Methods ending in _data supply the rows for the test they are named after.
 */
#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/FairLockUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "forms/FormSupportUnit.h"
#include "gui/AboutFormUnit.h"
#include "gui/ApplicationUnit.h"
#include "gui/ChangePasswordFormUnit.h"
#include "gui/CheckPasswordFormUnit.h"
#include "gui/DoorlockTestFormUnit.h"
#include "gui/MainFormUnit.h"
#include "GuiTestSupport.h"
#include "host/DoorlockServerUnit.h"
#include "host/TcpServerUnit.h"
#include "LogReader.h"
#include "ModalDriver.h"
#include "operations/RequestContextUnit.h"
#include "OperatorInput.h"
#include "records/LogFileUnit.h"
#include "settings/PasswordHashUnit.h"
#include "settings/SysOptionUnit.h"
#include "SocketClient.h"
#include "UnreadableFile.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <stdexcept>
#include <vector>

namespace {

// The expected texts are written out here instead of being taken from the program, so a caption
// changed there makes a test fail.
const QString AppTitle = QStringLiteral("Ostrel门锁接口");
const QString StartedLine = QStringLiteral("门锁接口监听服务器已经启动...");
const QString StoppedLine = QStringLiteral("接口监听服务器已经停止。");
const QString WrongPassword = QStringLiteral("密码错误 ！");
const QString Mismatch = QStringLiteral("您两次输入的密码不一致，请重新输入！");
const QString Changed = QStringLiteral("管理员密码更改成功！");
// Caption of the password dialogs' own messages. Boxes that report an error of the program carry
// AppTitle instead, and the tests tell the two apart by it.
const QString Notice = QStringLiteral("提示");
// The administrator password of every test's Option.ini.
const QString RightPassword = QStringLiteral("Secret7");

// Counts what the main window asks of the driver; throws when told to, as a failing encoder would.
class TFakeDoorlock : public TBaseDoorlock {
public:
    // OtherException stands for a thrown value that is not derived from std::exception, which a
    // handler for std::exception alone would let through.
    enum class TFailure { None, StdException, OtherException };

    // Counts before it throws, so a failed call is counted too: one failing and one good call give
    // 2.
    void ShowOptionDialog() override {
        ++OptionDialogs;
        if (Failure == TFailure::StdException) {
            throw std::runtime_error("the encoder does not answer");
        }
        if (Failure == TFailure::OtherException) {
            throw 42;
        }
    }

    int OptionDialogs = 0;
    TFailure Failure = TFailure::None;
};

// The step that answers the password dialog with the right password.
TModalDriver::TStep GiveRightPassword() {
    // The step captures nothing from a test, so one copy can be handed to several drivers in turn.
    return TModalDriver::On<TCheckPasswordForm>([](TCheckPasswordForm* dialog) {
        Enter(dialog->edtPswd, RightPassword);
        QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
    });
}

// Turns a menu or tool bar into a list of object names with "-" for a separator, so that order and
// grouping are checked in one comparison. The tools menu, for example, gives OptionAction,
// TestAction, -, ChangePasswordAction.
QStringList MenuEntries(const QList<QAction*>& actions) {
    QStringList entries;
    for (const QAction* action : actions) {
        entries.append(action->isSeparator() ? QStringLiteral("-") : action->objectName());
    }
    return entries;
}

} // namespace

// Lets the type travel through a QVariant, which the test data table needs for its columns. The
// macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(TFakeDoorlock::TFailure)

class TGuiFormsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after each test, and again for each data row, so
    // rows do not share files or settings.
    void init();
    void cleanup();

    void mainWindowShowsActionsMenusAndToolBar();
    void idleMainWindowRunsNoTimer();
    void refusedCloseKeepsWindowAndListener_data();
    void refusedCloseKeepsWindowAndListener();
    void rightPasswordClosesAndTheWindowShowsTheListenerStop();
    void closeBySystemAsksNoPassword_data();
    void closeBySystemAsksNoPassword();
    void takenPortShowsBindMessage();
    void startupProblemsAreShownBeforeTheEncoderOpens_data();
    void startupProblemsAreShownBeforeTheEncoderOpens();
    void unreadableSettingsAdmitNoClient();
    void checkDialogTrimsAndRefuses_data();
    void checkDialogTrimsAndRefuses();
    void actionsAskPasswordAsGiven_data();
    void actionsAskPasswordAsGiven();
    void rightPasswordLetsGuardedActionsGoAhead();
    void aboutBoxShowsItsTexts();
    void handlerExceptionReachesErrorBox_data();
    void handlerExceptionReachesErrorBox();
    void changeMismatchChangesNothing_data();
    void changeMismatchChangesNothing();
    void changeSuccessStoresHash_data();
    void changeSuccessStoresHash();
    void changeSaveFailureKeepsDialogOpen();

private:
    void WriteOptions(int port);
    // The server as start-up makes and starts it from the system settings, before the main window is given
    // it: its requests go to the fake driver, with no log and no record store.
    std::unique_ptr<TDoorlockServer> StartServer();

    std::unique_ptr<TTempFolder> folder_;
    std::unique_ptr<TSysOption> sysOption_;
    std::string optionFile_;
    // The port written to Option.ini by init(). A test that moves the server elsewhere changes
    // sysOption_, not this value.
    int port_ = 0;
    // The driver, lock and clock are members and the servers are locals of the tests, so these
    // three outlive any server that works with them.
    TFakeDoorlock doorlock_;
    TFairLock encoderLock_;
    TSystemClock clock_;
};

// PolicePortNo has no part in the dialogs. It is there so that changeSuccessStoresHash can check
// that saving a password leaves other entries as they were.
void TGuiFormsTest::WriteOptions(int port) {
    // A low hashing cost: these tests are about the dialogs, not the hash's strength.
    const std::string lines = "[SysOption]\r\nPassword=" + HashPassword(RightPassword.toStdString(), 1000) +
                              "\r\nDoorlockPortNo=" + std::to_string(port) + "\r\nPolicePortNo=7000\r\n";
    WriteFileBytes(optionFile_, lines);
}

// Reads the port from sysOption_ at the moment of the call. A test that wants another port has to
// set it before calling this, as takenPortShowsBindMessage does.
std::unique_ptr<TDoorlockServer> TGuiFormsTest::StartServer() {
    auto server = std::make_unique<TDoorlockServer>(
        TDoorlockServerSettings::From(*sysOption_),
        TRequestContext{*sysOption_, TLog(), nullptr, doorlock_, encoderLock_, clock_});
    // Whether it listens is each case's to check: a taken port is one of them.
    static_cast<void>(server->StartListener());
    return server;
}

// The order matters: the folder gives the path, the file is written to that path, and the settings
// object then loads what was written.
void TGuiFormsTest::init() {
    folder_ = std::make_unique<TTempFolder>();
    optionFile_ = (folder_->Path() / "Option.ini").string();
    port_ = FreePort();
    WriteOptions(port_);
    sysOption_ = std::make_unique<TSysOption>(optionFile_);
    sysOption_->LoadFromFile();
    // Qt Test runs all tests on one object, so without this reset a count or a failure mode would
    // leak into the next test; actionsAskPasswordAsGiven, for one, expects a count of 0.
    doorlock_.OptionDialogs = 0;
    doorlock_.Failure = TFakeDoorlock::TFailure::None;
}

// Runs after a failed test as well. The settings go before the folder that holds their file.
void TGuiFormsTest::cleanup() {
    sysOption_.reset();
    folder_.reset();
}

void TGuiFormsTest::mainWindowShowsActionsMenusAndToolBar() {
    // A driver without steps: a modal box that came up while the window starts would be recorded
    // in Unexpected instead of blocking the test.
    TModalDriver driver;
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    form.show();
    QVERIFY(driver.Unexpected.isEmpty());

    QCOMPARE(form.objectName(), QStringLiteral("MainForm"));
    QCOMPARE(form.windowTitle(), AppTitle);
    QCOMPARE(ApplicationTitle(), AppTitle);
    // The window's size is its outer size, frame included; the memo fills what the bars leave of it.
    QCOMPARE(form.frameGeometry().size(), QSize(873, 500));
    QCOMPARE(form.InfoMemo->width(), form.width());
    // QRect::bottom() is top + height - 1, hence the + 1: a memo at 60 with a height of 400 has
    // its bottom at 459, and the status bar has to start at 460.
    QCOMPARE(form.InfoMemo->geometry().bottom() + 1, form.StatusBar->geometry().top());
    QCOMPARE(form.font().family(), WindowFont().family());
    QCOMPARE(form.font().pixelSize(), 11);
    QVERIFY(!form.windowIcon().isNull());
    QCOMPARE(form.InfoMemo->toPlainText(), StartedLine);
    QVERIFY(!form.InfoMemo->isReadOnly());
    QCOMPARE(form.InfoMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form.InfoMemo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    const TFormatSettings formats = GetFormatSettings();
    QCOMPARE(formats.ShortDateFormat, std::string("yyyy-MM-dd"));
    QCOMPARE(formats.LongDateFormat, std::string("yyyy-MM-dd"));
    QCOMPARE(formats.DateSeparator, '-');
    QCOMPARE(formats.ShortTimeFormat, std::string("hh:mm:ss"));
    QCOMPARE(formats.LongTimeFormat, std::string("hh:mm:ss"));
    QCOMPARE(formats.TimeSeparator, ':');
    QVERIFY(!formats.UpdateFormatSettings);

    // Image is an index into form.ImageList, or -1 for an action without a picture.
    struct TExpectedAction {
        QString Name;
        QString Caption;
        int Image;
    };
    // Compared by position, so the rows follow the order of form.ActionList. The pictures 0 to 3
    // are used once each, which accounts for the list's size of 4.
    const QList<TExpectedAction> expected = {
        {QStringLiteral("ExitAction"), QStringLiteral("退出(&X)"), 3},
        {QStringLiteral("OptionAction"), QStringLiteral("选项(&O)..."), 0},
        {QStringLiteral("ChangePasswordAction"), QStringLiteral("更改管理员密码(&C)"), 1},
        {QStringLiteral("AboutAction"), QStringLiteral("关于(&A)..."), 2},
        {QStringLiteral("TestAction"), QStringLiteral("测试(&T)"), -1},
    };
    QCOMPARE(form.ImageList.size(), 4);
    QCOMPARE(form.ActionList.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QAction* action = form.ActionList.at(i);
        QCOMPARE(action->objectName(), expected[i].Name);
        QCOMPARE(action->text(), expected[i].Caption);
        if (expected[i].Image < 0) {
            QVERIFY(action->icon().isNull());
        } else {
            // Copies of one icon share a cache key. Equal keys show that the action carries the
            // picture from the list, with no comparison of pixels.
            QCOMPARE(action->icon().cacheKey(), form.ImageList.at(expected[i].Image).cacheKey());
        }
    }

    QCOMPARE(form.menuBar(), form.MainMenu);
    const QList<QAction*> menus = form.MainMenu->actions();
    QCOMPARE(menus.size(), 3);
    // titles and items run in parallel with the menus: entry i of both describes menu i. The size
    // check above keeps the indexing in range.
    const QStringList titles = {QStringLiteral("文件(&F)"), QStringLiteral("工具(&T)"),
                                QStringLiteral("帮助(&H)")};
    const QList<QStringList> items = {
        {QStringLiteral("ExitAction")},
        {QStringLiteral("OptionAction"), QStringLiteral("TestAction"), QStringLiteral("-"),
         QStringLiteral("ChangePasswordAction")},
        {QStringLiteral("AboutAction")},
    };
    for (int i = 0; i < menus.size(); ++i) {
        QCOMPARE(menus.at(i)->text(), titles.at(i));
        QVERIFY(menus.at(i)->menu() != nullptr);
        QCOMPARE(MenuEntries(menus.at(i)->menu()->actions()), items.at(i));
    }
    // TestAction is missing here on purpose of the check: it is reachable from the tools menu but
    // has no tool button.
    QCOMPARE(MenuEntries(form.ToolBar->actions()),
             (QStringList{QStringLiteral("OptionAction"), QStringLiteral("ChangePasswordAction"),
                          QStringLiteral("-"), QStringLiteral("AboutAction"), QStringLiteral("-"),
                          QStringLiteral("ExitAction")}));
}

namespace {

// How the user tries to leave: through the action, or through the window's own close event.
enum class TCloseBy { ExitAction, CloseBox };
// How the password dialog is turned down. The last one first gives a wrong password and then
// cancels.
enum class TRefusal { CancelButton, EscapeKey, DialogCloseBox, WrongPasswordThenCancel };

} // namespace

// Needed for the data columns of the refused close test, and again at global scope.
Q_DECLARE_METATYPE(TCloseBy)
Q_DECLARE_METATYPE(TRefusal)

// The window of an idle server, active with the cursor in its memo as it starts, does nothing until something
// happens: no timer of its own or of Qt's (a blinking cursor lays out and repaints the memo twice a second).
void TGuiFormsTest::idleMainWindowRunsNoTimer() {
    SteadyTextCursors(); // as the program's window is run
    TModalDriver driver;
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    form.show();
    // A text cursor blinks only in the focused field of an active window. Without activation and
    // focus the check below would pass without having tried the case it is about.
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.InfoMemo->setFocus();
    QTRY_VERIFY(form.InfoMemo->hasFocus());
    // A read-only memo would show no blinking cursor either, and the test would prove nothing.
    QVERIFY(!form.InfoMemo->isReadOnly());
    // findChildren returns descendants at any depth but not the window itself, so the window is
    // put into the list first.
    QObjectList objects{&form};
    for (QObject* child : form.findChildren<QObject*>()) {
        objects.append(child);
    }
    // The dispatcher answers for one object at a time, so each object of the window's tree is
    // asked. Timers held by objects outside this tree are not covered.
    for (QObject* object : objects) {
        const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(object);
        // The message may be built even when the check holds, so first() is asked for only when
        // there is an entry.
        QVERIFY2(timers.isEmpty(),
                 qPrintable(QStringLiteral("%1 (%2) holds a timer of %3 ms")
                                .arg(object->objectName(), object->metaObject()->className())
                                .arg(timers.isEmpty() ? 0 : timers.first().interval)));
    }
}

// The rows pair both ways of closing with the four refusals, each refusal once, rather than
// running all eight combinations.
void TGuiFormsTest::refusedCloseKeepsWindowAndListener_data() {
    QTest::addColumn<TCloseBy>("closeBy");
    QTest::addColumn<TRefusal>("refusal");
    QTest::newRow("exit action, cancel button") << TCloseBy::ExitAction << TRefusal::CancelButton;
    QTest::newRow("exit action, wrong password then cancel")
        << TCloseBy::ExitAction << TRefusal::WrongPasswordThenCancel;
    QTest::newRow("window close box, Esc") << TCloseBy::CloseBox << TRefusal::EscapeKey;
    QTest::newRow("window close box, dialog close box") << TCloseBy::CloseBox << TRefusal::DialogCloseBox;
}

void TGuiFormsTest::refusedCloseKeepsWindowAndListener() {
    QFETCH(TCloseBy, closeBy);
    QFETCH(TRefusal, refusal);
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    form.show();
    // Connected before the close is tried, so that a Closed signal sent during the attempt would
    // be counted.
    QSignalSpy closed(&form, &TMainForm::Closed);

    TModalDriver driver;
    // A wrong password leaves the dialog open, so that case finishes with the cancel button like
    // the plain one and shares its branch.
    const auto refuse = [refusal](TCheckPasswordForm* dialog) {
        switch (refusal) {
        case TRefusal::CancelButton:
        case TRefusal::WrongPasswordThenCancel:
            QTest::mouseClick(dialog->btnCancel, Qt::LeftButton);
            break;
        case TRefusal::EscapeKey:
            QTest::keyClick(dialog->edtPswd, Qt::Key_Escape);
            break;
        case TRefusal::DialogCloseBox:
            dialog->close();
            break;
        }
    };
    QWidget* owner = nullptr;
    // This case needs two steps ahead of the common one: a password wrong only in the case of its
    // first letter, then the box that reports it. The step added below then finds the dialog still
    // open and cancels it.
    if (refusal == TRefusal::WrongPasswordThenCancel) {
        driver.Expect({TModalDriver::On<TCheckPasswordForm>([&](TCheckPasswordForm* dialog) {
                           owner = dialog->parentWidget();
                           Enter(dialog->edtPswd, QStringLiteral("secret7"));
                           QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
                       }),
                       driver.AnswerBox()});
    }
    driver.Expect({TModalDriver::On<TCheckPasswordForm>([&](TCheckPasswordForm* dialog) {
        owner = dialog->parentWidget();
        refuse(dialog);
    })});

    if (closeBy == TCloseBy::ExitAction) {
        form.ExitAction->trigger();
    } else {
        // Sends the window a close event, as its close box does, so the path around ExitAction is
        // covered too.
        form.close();
    }

    // Checked first: if a step had not run, the later checks would speak about a dialog that was
    // never answered.
    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    QCOMPARE(owner, static_cast<QWidget*>(&form));
    QVERIFY(form.isVisible());
    QVERIFY(!form.HasClosed());
    QCOMPARE(closed.count(), 0);
    QVERIFY(server->Listening());
    // Makes a real connection, so the result does not rest on the server's own flag alone.
    QVERIFY(AcceptsConnection(port_));
    QCOMPARE(form.InfoMemo->toPlainText(), StartedLine);
}

void TGuiFormsTest::rightPasswordClosesAndTheWindowShowsTheListenerStop() {
    const auto server = StartServer();
    // Copied at each change of the memo, because the window no longer exists when RunMainWindow
    // returns and its last text could not be read then.
    QString memoAtEnd;
    bool closedBeforeStop = false;
    // Blanks around the password, and Enter for the default button.
    TModalDriver driver({TModalDriver::On<TCheckPasswordForm>([](TCheckPasswordForm* dialog) {
        Enter(dialog->edtPswd, QStringLiteral("  ") + RightPassword + QStringLiteral("   "));
        QTest::keyClick(dialog->edtPswd, Qt::Key_Return);
    })});
    // The window as start-up runs it: the owner stops the listener once the window has closed, while the
    // window still shows the server.
    const auto created = [&] {
        QPlainTextEdit* memo = MainForm->InfoMemo;
        // The memo is also the context object, so the connection ends with it. The captured string
        // belongs to the test and outlives it.
        QObject::connect(memo, &QPlainTextEdit::textChanged, memo,
                         [&memoAtEnd, memo] { memoAtEnd = memo->toPlainText(); });
        // A timer of zero leaves the exit action to the event loop instead of opening a modal
        // dialog inside this callback.
        QTimer::singleShot(0, MainForm->ExitAction, &QAction::trigger);
    };
    const auto closed = [&] {
        // Has to be worked out before StopListener, after which Listening() would be false. It
        // records that the window was closed and hidden while the server was still running.
        closedBeforeStop = MainForm->HasClosed() && !MainForm->isVisible() && server->Listening();
        server->StopListener();
    };
    // Creates the window, calls created, and calls closed once the window has closed. MainForm is
    // valid in both callbacks and null after the return.
    RunMainWindow(*qobject_cast<QApplication*>(QCoreApplication::instance()), *server, *sysOption_, created,
                  closed);

    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    // No message box means the password with blanks around it was accepted at the first try.
    QVERIFY(driver.Boxes.empty());
    QVERIFY(closedBeforeStop);
    QVERIFY(MainForm == nullptr);
    // The stop line follows the start line, which shows that the window still listened to the
    // server after it had closed.
    QCOMPARE(memoAtEnd, StartedLine + QStringLiteral("\n") + StoppedLine);
    QVERIFY(!AcceptsConnection(port_));
}

void TGuiFormsTest::closeBySystemAsksNoPassword_data() {
    QTest::addColumn<bool>("whilePasswordAsked");
    QTest::newRow("window idle") << false;
    QTest::newRow("while the close asks for the password") << true;
}

void TGuiFormsTest::closeBySystemAsksNoPassword() {
    QFETCH(bool, whilePasswordAsked);
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    form.show();
    QSignalSpy closed(&form, &TMainForm::Closed);

    TModalDriver driver;
    // The step neither accepts nor rejects the dialog. The system's close has to end it, or
    // trigger() would not return.
    if (whilePasswordAsked) {
        driver.Expect(
            {TModalDriver::On<TCheckPasswordForm>([&form](TCheckPasswordForm*) { form.CloseBySystem(); })});
        form.ExitAction->trigger();
    } else {
        form.CloseBySystem();
    }

    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    // One signal in both rows: the exit action that was waiting for the password must not close
    // the window a second time.
    QCOMPARE(closed.count(), 1);
    QVERIFY(form.HasClosed());
    QVERIFY(!form.isVisible());
}

void TGuiFormsTest::takenPortShowsBindMessage() {
    TPortHolder otherProgram;
    // Changes the settings in memory, before StartServer reads them; Option.ini keeps the free
    // port. The holder stays alive to the end of the test, so the port remains taken.
    sysOption_->DoorlockPortNo.Set(otherProgram.Port());

    TModalDriver driver;
    driver.Expect({driver.AnswerBox()});
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    form.show();

    QVERIFY(driver.AllStepsDone());
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    // The listener's own text reaches the user unchanged, under the program's title.
    QCOMPARE(driver.Boxes[0].Text,
             QStringLiteral("Could not bind socket. Address and port are already in use."));
    QCOMPARE(driver.Boxes[0].Caption, AppTitle);
    QCOMPARE(driver.Boxes[0].Icon, QMessageBox::Critical);
    QCOMPARE(driver.Boxes[0].Buttons.size(), 1);
    QVERIFY(form.isVisible());
    QCOMPARE(form.windowTitle(), AppTitle);
    // Neither the window nor its title suffers from the failed start, but the memo must not claim
    // that the server is running.
    QVERIFY(!form.InfoMemo->toPlainText().contains(StartedLine));
    QVERIFY(!server->Listening());
}

// The table below passes whole lists of problems as one column, so the vector type itself has to
// be registered.
Q_DECLARE_METATYPE(std::vector<TStartupProblem>)

void TGuiFormsTest::startupProblemsAreShownBeforeTheEncoderOpens_data() {
    // Per row: the problems found, whether a user sees windows, the box texts expected, and
    // whether the run continues.
    QTest::addColumn<std::vector<TStartupProblem>>("problems");
    QTest::addColumn<bool>("windowSeen");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("goesOn");
    // The first field goes to the log. The second is the text for the box and, when empty, gives
    // way to the first, as the folder row shows. True in the third ends the run.
    const TStartupProblem folder{"数据文件夹/srv/已由另一个正在运行的服务器使用", {}, true};
    const TStartupProblem port{
        "监听端口8886无法使用(Could not bind socket. Address and port are already in use.)",
        "Could not bind socket. Address and port are already in use.", true};
    const TStartupProblem log{"日志文件/srv/20260101.LOG无法写入(Permission denied)，本次运行不留日志", {}};
    const TStartupProblem settings{"设置文件/srv/Option.ini 无法读取(Permission denied)", {}};
    // No problem means no box and a run that continues, with or without a window.
    QTest::newRow("none, with a window") << std::vector<TStartupProblem>{} << true << QStringList{} << true;
    QTest::newRow("none, without") << std::vector<TStartupProblem>{} << false << QStringList{} << true;
    QTest::newRow("folder taken, with a window") << std::vector<TStartupProblem>{folder} << true
                                                 << QStringList{QString::fromStdString(folder.Text)} << false;
    QTest::newRow("port taken: the listener's own text")
        << std::vector<TStartupProblem>{port} << true
        << QStringList{QStringLiteral("Could not bind socket. Address and port are already in use.")}
        << false;
    QTest::newRow("no log and no settings, with a window: shown, the run goes on")
        << std::vector<TStartupProblem>{log, settings} << true
        << QStringList{QString::fromStdString(log.Text), QString::fromStdString(settings.Text)} << true;
    // The same log problem lets the run go on when a window can show it. Without one there is no
    // box, and the run ends.
    QTest::newRow("no log, without a window: the run ends")
        << std::vector<TStartupProblem>{log} << false << QStringList{} << false;
}

void TGuiFormsTest::startupProblemsAreShownBeforeTheEncoderOpens() {
    QFETCH(std::vector<TStartupProblem>, problems);
    QFETCH(bool, windowSeen);
    QFETCH(QStringList, boxes);
    QFETCH(bool, goesOn);
    // An earlier test may have set the title. Emptying it makes the caption check below prove that
    // the report itself puts the title there.
    SetApplicationTitle(QString());
    TModalDriver driver;
    // One copy of the answering step for each box expected; with no boxes the list is empty and a
    // box would count as unexpected.
    std::vector<TModalDriver::TStep> answers(static_cast<size_t>(boxes.size()), driver.AnswerBox());
    driver.Expect(answers);

    TLogFile log((folder_->Path() / "startup.LOG").string());
    QCOMPARE(ReportStartupProblems(problems, windowSeen, TLog(&log)), goesOn);

    // Each problem is a line of the given log, the last one saying that the run ends when it does.
    const std::vector<std::string> entries = ReadLogEntries(log.FileName);
    // Also guards the loop, which uses one index for both lists.
    QCOMPARE(entries.size(), problems.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const bool last = i + 1 == entries.size();
        // rfind with position 0 looks at the start alone, so this says that the entry begins with
        // the problem's text.
        QCOMPARE(entries[i].rfind(problems[i].Text, 0), size_t{0});
        // The entry equals the text except for the last one of a run that ends, which has more
        // after it. With the log and settings rows both entries are equal; with the folder alone,
        // entry 0 is the last and must differ.
        QCOMPARE(entries[i] == problems[i].Text, goesOn || !last);
        if (!goesOn && last) {
            QVERIFY(entries[i].find("程序结束(退出码1)") != std::string::npos);
        }
    }

    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    QCOMPARE(driver.Boxes.size(), static_cast<size_t>(boxes.size()));
    for (size_t i = 0; i < driver.Boxes.size(); ++i) {
        QCOMPARE(driver.Boxes[i].Text, boxes.at(static_cast<int>(i)));
        // Before the main window exists, the box carries the program's title all the same.
        QCOMPARE(driver.Boxes[i].Caption, AppTitle);
        QCOMPARE(driver.Boxes[i].Icon, QMessageBox::Critical);
    }
}

// A settings file that stands there but cannot be read: the window serves nobody rather than everybody.
void TGuiFormsTest::unreadableSettingsAdmitNoClient() {
    // The zero byte ends the request on the wire. It is appended as a character because a string
    // literal would be cut off at it.
    const std::string request = std::string("<DoorRequest type=\"ReadCard\"/>") + '\0';
    {
        const auto server = StartServer();
        TMainForm form(*server, *sysOption_);
        // The counterpart for the check below: with readable settings the same request gets an
        // answer, so the later silence can be put down to the settings. The end of this block
        // destroys the server before a second one takes the same port.
        const std::optional<std::string> answer = Exchange(static_cast<uint16_t>(port_), request);
        QVERIFY(answer.has_value() && answer->find("<ResultCode>500</ResultCode>") != std::string::npos);
    }
    const TUnreadableFile unreadable(optionFile_);
    // Loads again now that the file cannot be read. The failure is reported through ReadProblem
    // and not by an exception.
    sysOption_->LoadFromFile();
    QVERIFY(!sysOption_->ReadProblem.Get().empty());
    // Set by hand, so that the client knows where to connect whatever the failed load left in the
    // settings.
    sysOption_->DoorlockPortNo.Set(port_);
    TModalDriver driver;
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    QVERIFY(driver.Unexpected.isEmpty());
    // The listener does start and the memo says so; the refusal concerns the clients, not the
    // start.
    QCOMPARE(form.InfoMemo->toPlainText(), StartedLine);
    TSocketClient client;
    QVERIFY(client.ConnectTcp(static_cast<uint16_t>(port_)));
    client.Send(request);
    // Twenty seconds is the upper limit of the wait; a connection closed earlier ends it at once.
    QVERIFY(client.ClosedByPeer(std::chrono::seconds(20)));
}

void TGuiFormsTest::checkDialogTrimsAndRefuses_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("refused");
    QTest::newRow("exact") << RightPassword << false;
    QTest::newRow("blanks around") << QStringLiteral("   Secret7  ") << false;
    // Control characters at the ends are trimmed like blanks. The escape \x01 stops before the S,
    // which is not a hex digit.
    QTest::newRow("control characters around") << QStringLiteral("\t\x01Secret7\x1f ") << false;
    QTest::newRow("other letter case") << QStringLiteral("secret7") << true;
    // Trimming touches the ends only, so a blank between the characters makes a different
    // password.
    QTest::newRow("blank inside") << QStringLiteral("Secret 7") << true;
    QTest::newRow("longer") << QStringLiteral("Secret7!") << true;
    QTest::newRow("empty") << QString() << true;
}

void TGuiFormsTest::checkDialogTrimsAndRefuses() {
    QFETCH(QString, typed);
    QFETCH(bool, refused);
    QWidget owner;
    owner.show();

    QString textAfterBox;
    bool focusAfterBox = false;
    bool echoesAsterisks = false;
    // What is to be checked is copied out inside the step, since the dialog is gone once
    // CheckAdminPassword returns.
    TModalDriver driver({TModalDriver::On<TCheckPasswordForm>([&](TCheckPasswordForm* dialog) {
        // The echo mode alone would allow any masking character, so the style is asked for the
        // character as well.
        echoesAsterisks = dialog->edtPswd->echoMode() == QLineEdit::Password &&
                          dialog->edtPswd->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter) == '*';
        Enter(dialog->edtPswd, typed);
        QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
    })});
    if (refused) {
        // After the box the dialog is still open; the right password then lets it close.
        driver.Expect(
            {driver.AnswerBox(), TModalDriver::On<TCheckPasswordForm>([&](TCheckPasswordForm* dialog) {
                 textAfterBox = dialog->edtPswd->text();
                 focusAfterBox = dialog->focusWidget() == dialog->edtPswd;
                 Enter(dialog->edtPswd, RightPassword);
                 QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
             })});
    }

    // True in the refused rows too, because their last step gives the right password. Refusal is
    // seen in the box, not in this result.
    QVERIFY(CheckAdminPassword(&owner, *sysOption_));

    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    QVERIFY(echoesAsterisks);
    QCOMPARE(driver.Boxes.size(), std::size_t{refused ? 1u : 0u});
    if (refused) {
        QCOMPARE(driver.Boxes[0].Text, WrongPassword);
        QCOMPARE(driver.Boxes[0].Caption, Notice);
        QCOMPARE(driver.Boxes[0].Icon, QMessageBox::Critical);
        QCOMPARE(driver.Boxes[0].Buttons.size(), 1);
        // The refused entry stays in the field exactly as typed, untrimmed, with the focus back on
        // it for the next try.
        QCOMPARE(textAfterBox, typed);
        QVERIFY(focusAfterBox);
    }
}

// The names are object names of the actions, by which the test looks them up in the window. The
// second column says whether the password dialog comes first.
void TGuiFormsTest::actionsAskPasswordAsGiven_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("asksPassword");
    QTest::newRow("exit") << QStringLiteral("ExitAction") << true;
    QTest::newRow("options") << QStringLiteral("OptionAction") << true;
    QTest::newRow("change password") << QStringLiteral("ChangePasswordAction") << true;
    QTest::newRow("about") << QStringLiteral("AboutAction") << false;
    QTest::newRow("test") << QStringLiteral("TestAction") << false;
}

void TGuiFormsTest::actionsAskPasswordAsGiven() {
    QFETCH(QString, action);
    QFETCH(bool, asksPassword);
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    form.show();

    // A cancelled password: whatever the action guards must not happen, and nothing else may open.
    TModalDriver driver;
    if (asksPassword) {
        driver.Expect({TModalDriver::On<TCheckPasswordForm>(
            [](TCheckPasswordForm* dialog) { QTest::mouseClick(dialog->btnCancel, Qt::LeftButton); })});
    } else if (action == QStringLiteral("AboutAction")) {
        driver.Expect({TModalDriver::On<TAboutForm>(
            [](TAboutForm* about) { QTest::mouseClick(about->btnOK, Qt::LeftButton); })});
    } else {
        // TestAction is the remaining row without a password. Its window is simply closed, which
        // is enough to let trigger() return.
        driver.Expect({TModalDriver::On<TDoorlockTestForm>([](TDoorlockTestForm* test) { test->close(); })});
    }
    QAction* target = form.findChild<QAction*>(action);
    QVERIFY(target != nullptr);
    target->trigger();

    QVERIFY(driver.AllStepsDone());
    QVERIFY(!driver.TimedOut());
    QVERIFY2(driver.Unexpected.isEmpty(), qPrintable(driver.Unexpected.join(',')));
    // A cancelled password must stop the options action before it reaches the driver.
    QCOMPARE(doorlock_.OptionDialogs, 0);
    QVERIFY(form.isVisible());
}

void TGuiFormsTest::rightPasswordLetsGuardedActionsGoAhead() {
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    form.show();
    const TModalDriver::TStep giveRightPassword = GiveRightPassword();

    // One driver at a time: a second one would take the other's dialogs for unexpected ones.
    {
        // The driver lives in its own block, so it is gone before the next one is set up.
        TModalDriver options({giveRightPassword});
        form.OptionAction->trigger();
        QVERIFY(options.AllStepsDone());
        QVERIFY(options.Unexpected.isEmpty());
        QCOMPARE(doorlock_.OptionDialogs, 1);
    }
    {
        QWidget* changeOwner = nullptr;
        TModalDriver change(
            {giveRightPassword, TModalDriver::On<TChangePasswordForm>([&](TChangePasswordForm* dialog) {
                 changeOwner = dialog->parentWidget();
                 // Escape leaves the dialog without a change; the step is here to show that the
                 // right password opens it, with the main window as its owner.
                 QTest::keyClick(dialog->edtPswd, Qt::Key_Escape);
             })});
        form.ChangePasswordAction->trigger();
        QVERIFY(change.AllStepsDone());
        QVERIFY(change.Unexpected.isEmpty());
        QCOMPARE(changeOwner, static_cast<QWidget*>(&form));
        // Still 1: changing the password does not go through the encoder driver.
        QCOMPARE(doorlock_.OptionDialogs, 1);
    }
}

void TGuiFormsTest::aboutBoxShowsItsTexts() {
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    form.show();
    QString caption;
    QStringList labels;
    // Starts as the window, so that a null pointer at the end can come only from the step having
    // run.
    QWidget* parent = &form;
    QSize clientSize;
    QSize pictureSize;
    bool memoEmptyAndDisabled = false;
    TModalDriver driver({TModalDriver::On<TAboutForm>([&](TAboutForm* about) {
        caption = about->windowTitle();
        parent = about->parentWidget();
        // size() leaves the frame out, unlike the main window's measure, which includes it.
        clientSize = about->size();
        pictureSize = about->Image1->pixmap().size();
        labels = {about->lblAppTitle->text(), about->lblVersion->text(), about->btnOK->text()};
        memoEmptyAndDisabled = about->mmo->toPlainText().isEmpty() && !about->mmo->isEnabled() &&
                               about->mmo->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn;
        QTest::keyClick(about->btnOK, Qt::Key_Return);
    })});
    form.AboutAction->trigger();

    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    QCOMPARE(caption, QStringLiteral("关于 Ostrel门锁接口"));
    // The box has no owner window, unlike the password dialogs.
    QVERIFY(parent == nullptr);
    QCOMPARE(clientSize, QSize(413, 262));
    QCOMPARE(pictureSize, QSize(132, 238));
    QCOMPARE(labels, (QStringList{AppTitle, QStringLiteral("版本 1.0.0.0"), QStringLiteral("确定(&O)")}));
    QVERIFY(memoEmptyAndDisabled);
}

// A standard exception is shown with its own text. A thrown value of another type has none, so a
// fixed text takes its place.
void TGuiFormsTest::handlerExceptionReachesErrorBox_data() {
    QTest::addColumn<TFakeDoorlock::TFailure>("failure");
    QTest::addColumn<QString>("message");
    QTest::newRow("std::exception") << TFakeDoorlock::TFailure::StdException
                                    << QStringLiteral("the encoder does not answer");
    QTest::newRow("anything else") << TFakeDoorlock::TFailure::OtherException
                                   << QStringLiteral("Unknown exception");
}

void TGuiFormsTest::handlerExceptionReachesErrorBox() {
    QFETCH(TFakeDoorlock::TFailure, failure);
    QFETCH(QString, message);
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_);
    form.show();
    doorlock_.Failure = failure;

    TModalDriver driver;
    // The password comes first, because the driver is reached, and throws, only after it has been
    // accepted.
    driver.Expect({GiveRightPassword(), driver.AnswerBox()});
    // The exception must be caught before it leaves trigger(); if it came through, it would end
    // this test instead of producing the box.
    form.OptionAction->trigger();

    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    QCOMPARE(driver.Boxes[0].Text, message);
    QCOMPARE(driver.Boxes[0].Caption, AppTitle);
    QCOMPARE(driver.Boxes[0].Icon, QMessageBox::Critical);
    QCOMPARE(driver.Boxes[0].Buttons.size(), 1);
    // The window goes on: the next action works as before.
    QVERIFY(form.isVisible());
    doorlock_.Failure = TFakeDoorlock::TFailure::None;
    driver.Expect({GiveRightPassword()});
    form.OptionAction->trigger();
    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    // Boxes keeps its entries across calls of Expect, so a count still at 1 means that the second
    // action brought up no new box.
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    // The call that threw and the one that succeeded.
    QCOMPARE(doorlock_.OptionDialogs, 2);
}

void TGuiFormsTest::changeMismatchChangesNothing_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("different") << QStringLiteral("NewPass1") << QStringLiteral("NewPass2");
    QTest::newRow("other letter case") << QStringLiteral("NewPass1") << QStringLiteral("newpass1");
    QTest::newRow("confirmation empty") << QStringLiteral("NewPass1") << QString();
    // The blank is inside the text, so trimming leaves it and the two entries stay different.
    QTest::newRow("blank inside") << QStringLiteral("New Pass1") << QStringLiteral("NewPass1");
}

void TGuiFormsTest::changeMismatchChangesNothing() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QWidget owner;
    owner.show();
    // Taken before the dialog opens. Comparing the whole file later also catches a rewrite that
    // leaves the password alone but alters something else.
    const std::string fileBefore = ReadFileBytes(optionFile_);
    const std::string passwordBefore = sysOption_->Password.Get();

    QStringList editsAfterBox;
    TModalDriver driver;
    driver.Expect({TModalDriver::On<TChangePasswordForm>([&](TChangePasswordForm* dialog) {
                       Enter(dialog->edtPswd, first);
                       Enter(dialog->edtConfirmPswd, second);
                       QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
                   }),
                   driver.AnswerBox(),
                   TModalDriver::On<TChangePasswordForm>([&](TChangePasswordForm* dialog) {
                       // Both entries are expected back as typed, so the user can correct one of
                       // them after the message.
                       editsAfterBox = {dialog->edtPswd->text(), dialog->edtConfirmPswd->text()};
                       QTest::mouseClick(dialog->btnCancel, Qt::LeftButton);
                   })});
    ChangeAdminPassword(&owner, *sysOption_);

    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    QCOMPARE(driver.Boxes[0].Text, Mismatch);
    QCOMPARE(driver.Boxes[0].Caption, Notice);
    QCOMPARE(driver.Boxes[0].Icon, QMessageBox::Critical);
    QCOMPARE(driver.Boxes[0].Buttons.size(), 1);
    QCOMPARE(editsAfterBox, (QStringList{first, second}));
    QCOMPARE(sysOption_->Password.Get(), passwordBefore);
    // The settings in memory and the file are checked separately, as a change could reach one
    // without the other.
    QVERIFY(ReadFileBytes(optionFile_) == fileBefore);
}

void TGuiFormsTest::changeSuccessStoresHash_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("password");
    QTest::newRow("same text") << QStringLiteral("NewPass1") << QStringLiteral("NewPass1")
                               << QStringLiteral("NewPass1");
    // Both entries are trimmed before they are compared. "  NewPass1 " and the one between a tab
    // and \x02 both become NewPass1, which is what gets stored.
    QTest::newRow("blanks around differ")
        << QStringLiteral("  NewPass1 ") << QStringLiteral("\tNewPass1\x02") << QStringLiteral("NewPass1");
    // Three blanks trim to nothing and so match the empty confirmation. The change goes through
    // and the empty password is stored as a hash like any other.
    QTest::newRow("both blank") << QStringLiteral("   ") << QString() << QString();
}

void TGuiFormsTest::changeSuccessStoresHash() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, password);
    QWidget owner;
    owner.show();

    TModalDriver driver;
    driver.Expect({TModalDriver::On<TChangePasswordForm>([&](TChangePasswordForm* dialog) {
                       Enter(dialog->edtPswd, first);
                       Enter(dialog->edtConfirmPswd, second);
                       // Enter in the second field has to work like a click on OK.
                       QTest::keyClick(dialog->edtConfirmPswd, Qt::Key_Return);
                   }),
                   driver.AnswerBox()});
    ChangeAdminPassword(&owner, *sysOption_);

    QVERIFY(driver.AllStepsDone());
    QVERIFY(!driver.TimedOut());
    QVERIFY(driver.Unexpected.isEmpty());
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    QCOMPARE(driver.Boxes[0].Text, Changed);
    QCOMPARE(driver.Boxes[0].Caption, Notice);
    QCOMPARE(driver.Boxes[0].Icon, QMessageBox::Information);
    QCOMPARE(driver.Boxes[0].Buttons.size(), 1);

    const std::string file = ReadFileBytes(optionFile_);
    // The leading line break ties the match to the start of a line, so a key that merely ends in
    // Password would not do.
    QVERIFY(file.find("\r\nPassword=pbkdf2-sha256$") != std::string::npos);
    // The plain text must not appear anywhere in the file. An empty text is found in any string at
    // position 0, so that row skips the search.
    if (!password.isEmpty()) {
        QVERIFY(file.find(password.toStdString()) == std::string::npos);
    }
    // The save rewrites the password but must keep the neighbouring entries, with their line ends.
    QVERIFY(file.find("\r\nPolicePortNo=7000\r\n") != std::string::npos);
    QVERIFY(file.find("\r\nDoorlockPortNo=" + std::to_string(port_) + "\r\n") != std::string::npos);

    // In force at once, and in the file for the next start.
    QVERIFY(sysOption_->CheckPassword(password.toStdString()));
    // A second object knows nothing but the file, so it shows what the next start would see.
    TSysOption reloaded(optionFile_);
    reloaded.LoadFromFile();
    QVERIFY(reloaded.CheckPassword(password.toStdString()));
    QVERIFY(!reloaded.CheckPassword(RightPassword.toStdString()));
}

void TGuiFormsTest::changeSaveFailureKeepsDialogOpen() {
    const auto server = StartServer();
    TMainForm form(*server, *sysOption_); // the owner, which also sets the application's title
    form.show();
    // The folder "missing" is never created, so the file can be neither found nor written.
    const std::string unwritable = (folder_->Path() / "missing" / "Option.ini").string();
    // Settings of its own for this test; sysOption_ still points to the good file and serves the
    // window.
    TSysOption failing(unwritable);
    failing.LoadFromFile();

    bool openAfterBox = false;
    TModalDriver driver;
    driver.Expect({TModalDriver::On<TChangePasswordForm>([](TChangePasswordForm* dialog) {
                       Enter(dialog->edtPswd, QStringLiteral("NewPass1"));
                       Enter(dialog->edtConfirmPswd, QStringLiteral("NewPass1"));
                       QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
                   }),
                   driver.AnswerBox(),
                   TModalDriver::On<TChangePasswordForm>([&](TChangePasswordForm* dialog) {
                       // Seen after the box was answered: the failed save has not closed the
                       // dialog, and the step cancels it.
                       openAfterBox = dialog->isVisible();
                       QTest::mouseClick(dialog->btnCancel, Qt::LeftButton);
                   })});
    ChangeAdminPassword(&form, failing);

    QVERIFY(driver.AllStepsDone());
    QVERIFY(driver.Unexpected.isEmpty());
    QCOMPARE(driver.Boxes.size(), std::size_t{1});
    QCOMPARE(driver.Boxes[0].Text,
             QStringLiteral("Unable to write to ") + QString::fromStdString(unwritable));
    // A failed save is an error of the program and carries its title, not the caption of the
    // password messages.
    QCOMPARE(driver.Boxes[0].Caption, AppTitle);
    QCOMPARE(driver.Boxes[0].Icon, QMessageBox::Critical);
    QVERIFY(openAfterBox);
    // The new password is in force for the rest of the run even though the file could not take it.
    QVERIFY(failing.CheckPassword("NewPass1"));
}

// Supplies main() with an application object for the widgets. The moc file included after it holds
// the code that Q_OBJECT asks for; since the class is declared in a .cpp file, the test would not
// link without that include.
QTEST_MAIN(TGuiFormsTest)
#include "GuiFormsTest.moc"
