#include "gui/MainFormUnit.h"

#include "common/DateTimeUnit.h"
#include "common/TextUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "forms/FormSupportUnit.h"
#include "forms/PicturesUnit.h"
#include "gui/AboutFormUnit.h"
#include "gui/ChangePasswordFormUnit.h"
#include "gui/CheckPasswordFormUnit.h"
#include "gui/DoorlockTestFormUnit.h"
#include "host/AllowedClientsUnit.h"
#include "host/DoorlockConnectionUnit.h"
#include "host/TcpServerUnit.h"
#include "records/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QWindow>

TMainForm* MainForm = nullptr;

namespace {

// The listener's admission from AllowedClients; its unreadable entries are logged once, here. A settings
// file that could not be read admits nobody (start-up has said why).
TTcpServer::TAdmit ClientAdmission(const std::string& allowedText, bool keyInFile, bool fileUnread) {
    auto allowed = std::make_shared<const TAllowedClients>(allowedText, keyInFile, fileUnread);
    for (const std::string& entry : allowed->Malformed()) {
        Log("AllowedClients 中无法识别的条目已忽略: " + EscapeForLog(entry));
    }
    if (allowed->EmptyButPresent()) {
        // Refusing everyone is a state a service's operator must find, so it also goes to the journal.
        const std::string why = "Option.ini 中写有 AllowedClients，但按读取规则([SysOption] 中第一行 "
                                "AllowedClients)得到的名单为空：拒绝所有客户端的连接";
        LogAndReport(why);
    }
    if (allowed->AdmitsEveryone()) {
        return {};
    }
    auto refusals = std::make_shared<TRefusalLog>();
    return [allowed, refusals](uint32_t address) {
        if (allowed->Admits(address)) {
            return true;
        }
        if (refusals->ShouldLog(address, TRefusalLog::TClock::now())) {
            Log("拒绝来自" + Ipv4Text(address) +
                (allowed->Unknown() ? "的连接: Option.ini 无法读取，不知 AllowedClients 允许谁"
                                    : "的连接: 不在 AllowedClients 之内"));
        }
        return false;
    };
}

} // namespace

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    MainForm = this;
    setObjectName(QStringLiteral("MainForm"));
    setFont(WindowFont());
    setWindowIcon(ProgramIcon());
    FitOuterSize(true);

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setFixedHeight(21);
    StatusBar->setSizeGripEnabled(false);
    setStatusBar(StatusBar);

    InfoMemo = new QPlainTextEdit(this);
    InfoMemo->setObjectName(QStringLiteral("InfoMemo"));
    InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setCentralWidget(InfoMemo);

    ToolBar = new QToolBar(this);
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setIconSize(QSize(16, 16));
    ToolBar->setFixedHeight(25);
    ToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar->toggleViewAction()->setVisible(false);
    addToolBar(Qt::TopToolBarArea, ToolBar);

    MainMenu = new QMenuBar(this);
    MainMenu->setObjectName(QStringLiteral("MainMenu"));
    setMenuBar(MainMenu);

    ImageList = {OptionsIcon(), ChangePasswordIcon(), AboutIcon(), ExitIcon()};

    ExitAction = AddAction("ExitAction", QStringLiteral("退出(&X)"), 3, &TMainForm::ExitActionExecute);
    OptionAction =
        AddAction("OptionAction", QStringLiteral("选项(&O)..."), 0, &TMainForm::OptionActionExecute);
    ChangePasswordAction = AddAction("ChangePasswordAction", QStringLiteral("更改管理员密码(&C)"), 1,
                                     &TMainForm::ChangePasswordActionExecute);
    AboutAction = AddAction("AboutAction", QStringLiteral("关于(&A)..."), 2, &TMainForm::AboutActionExecute);
    TestAction = AddAction("TestAction", QStringLiteral("测试(&T)"), -1, &TMainForm::TestActionExecute);
    BuildMenu();
    BuildToolBar();

    TCPServer =
        std::make_unique<TTcpServer>([this](TTcpConnection& connection) { TCPServerExecute(connection); });

    Guarded(this, [this] { FormCreate(); });
}

void TMainForm::FitOuterSize(bool centre) {
    const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
    if (fitted_ && frame == fittedFrame_) {
        return;
    }
    fitted_ = true;
    fittedFrame_ = frame;
    resize(OuterSize.width() - frame.left() - frame.right(),
           OuterSize.height() - frame.top() - frame.bottom());
    // A window's position is its frame's; the form's own window centres itself, whatever the window
    // manager would choose.
    if (const QScreen* display = screen(); centre && display != nullptr) {
        QRect outer(QPoint(), OuterSize);
        outer.moveCenter(display->availableGeometry().center());
        move(outer.topLeft());
    }
}

void TMainForm::showEvent(QShowEvent* event) {
    FitOuterSize(!fitted_ || fittedFrame_.isNull());
    QMainWindow::showEvent(event);
}

void TMainForm::moveEvent(QMoveEvent* event) {
    // The window manager may report its frame only after the window has been placed.
    if (isVisible()) {
        FitOuterSize(false);
    }
    QMainWindow::moveEvent(event);
}

TMainForm::~TMainForm() {
    // No window to own an error box any more: the box stands on its own.
    Guarded(nullptr, [this] { FormDestroy(); });
    if (MainForm == this) {
        MainForm = nullptr;
    }
}

QAction* TMainForm::AddAction(const char* objectName, const QString& caption, int imageIndex,
                              void (TMainForm::*handler)()) {
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(objectName));
    if (imageIndex >= 0) {
        action->setIcon(ImageList.at(imageIndex));
    }
    ConnectHandler(action, &QAction::triggered, this, handler);
    ActionList.append(action);
    return action;
}

void TMainForm::BuildMenu() {
    QMenu* fileMenu = MainMenu->addMenu(QStringLiteral("文件(&F)"));
    fileMenu->addAction(ExitAction);

    QMenu* toolsMenu = MainMenu->addMenu(QStringLiteral("工具(&T)"));
    toolsMenu->addAction(OptionAction);
    toolsMenu->addAction(TestAction);
    toolsMenu->addSeparator();
    toolsMenu->addAction(ChangePasswordAction);

    QMenu* helpMenu = MainMenu->addMenu(QStringLiteral("帮助(&H)"));
    helpMenu->addAction(AboutAction);
}

void TMainForm::BuildToolBar() {
    ToolBar->addAction(OptionAction);
    ToolBar->addAction(ChangePasswordAction);
    ToolBar->addSeparator();
    ToolBar->addAction(AboutAction);
    ToolBar->addSeparator();
    ToolBar->addAction(ExitAction);
}

void TMainForm::FormCreate() {
    // Before the listener starts, so that the first request already reads its times this way.
    SetFormatSettings(TFormatSettings{"yyyy-MM-dd", "yyyy-MM-dd", '-', "hh:mm:ss", "hh:mm:ss", ':', false});
    const QString title = QStringLiteral("Ostrel门锁接口");
    SetApplicationTitle(title);
    setWindowTitle(title);
    StartListener();
}

void TMainForm::FormDestroy() {
    StopListener();
}

void TMainForm::StartListener() {
    TCPServer->DefaultPort = SysOption->DoorlockPortNo.Get();
    TCPServer->Admit = ClientAdmission(SysOption->AllowedClients.Get(), SysOption->AllowedClientsInFile.Get(),
                                       !SysOption->ReadProblem.Get().empty());
    try {
        TCPServer->Activate();
    } catch (const std::exception& error) {
        ListenerError = error.what();
        // Offscreen or as a service nobody sees the error box; the log keeps its text.
        LogAndReport(EscapeForLog(error.what()), TReportLevel::Error);
        if (!ShowListenerFailure) {
            return;
        }
        throw;
    }
    InfoMemo->appendPlainText(QStringLiteral("门锁接口监听服务器已经启动..."));
}

void TMainForm::StopListener() {
    TCPServer->Deactivate();
    InfoMemo->appendPlainText(QStringLiteral("接口监听服务器已经停止。"));
}

void TMainForm::FormCloseQuery(bool& CanClose) {
    CanClose = closingBySystem_ || CheckAdminPassword(this);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    bool canClose = false;
    Guarded(this, [&] { FormCloseQuery(canClose); });
    // A stop by the system may arrive while the password dialog is open; it closes the window all the same.
    canClose = canClose || closingBySystem_;
    event->setAccepted(canClose);
    if (canClose && !closed_) {
        closed_ = true;
        emit Closed();
    }
}

void TMainForm::CloseBySystem() {
    closingBySystem_ = true;
    // The modal loops of open dialogs must end before the window's own loop can.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) {
            dialog->reject();
        }
    }
    // Inside a close that is already asking for the password, Qt refuses a second close; that one then ends
    // with the flag set above.
    close();
}

void TMainForm::ExitActionExecute() {
    close();
}

void TMainForm::OptionActionExecute() {
    if (Doorlock == nullptr || !CheckAdminPassword(this)) {
        return;
    }
    Doorlock->ShowOptionDialog();
}

void TMainForm::ChangePasswordActionExecute() {
    if (CheckAdminPassword(this)) {
        ChangeAdminPassword(this);
    }
}

void TMainForm::AboutActionExecute() {
    TAboutForm about(nullptr);
    about.exec();
}

void TMainForm::TestActionExecute() {
    if (Doorlock != nullptr) {
        ShowDoorlockTestForm();
    }
}

void TMainForm::TCPServerExecute(TTcpConnection& connection) {
    ServeDoorlockConnection(connection);
}
