#include "gui/MainFormUnit.h"

#include "encoder/BaseDoorlockUnit.h"
#include "forms/FormSupportUnit.h"
#include "forms/PicturesUnit.h"
#include "gui/AboutFormUnit.h"
#include "gui/ChangePasswordFormUnit.h"
#include "gui/CheckPasswordFormUnit.h"
#include "gui/DoorlockTestFormUnit.h"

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

TMainForm::TMainForm(TDoorlockServer& server, TSysOption& settings, QWidget* parent)
    : QMainWindow(parent), Server(server), settings_(settings) {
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
    const QString title = QStringLiteral("Ostrel门锁接口");
    SetApplicationTitle(title);
    setWindowTitle(title);
    // What the server has said so far comes first, its listener's failure included.
    Server.AddObserver(*this);
}

void TMainForm::FormDestroy() {
    Server.RemoveObserver(*this);
}

void TMainForm::ServerSaid(const std::string& line) {
    InfoMemo->appendPlainText(QString::fromStdString(line));
}

void TMainForm::ListenerFailed(const std::string& error) {
    ShowErrorBox(this, QString::fromStdString(error));
}

void TMainForm::FormCloseQuery(bool& canClose) {
    canClose = closingBySystem_ || CheckAdminPassword(this, settings_);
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
    if (CheckAdminPassword(this, settings_)) {
        Server.Context().Driver.ShowOptionDialog();
    }
}

void TMainForm::ChangePasswordActionExecute() {
    if (CheckAdminPassword(this, settings_)) {
        ChangeAdminPassword(this, settings_);
    }
}

void TMainForm::AboutActionExecute() {
    TAboutForm about(nullptr);
    about.exec();
}

void TMainForm::TestActionExecute() {
    ShowDoorlockTestForm(Server.Context());
}

#include "moc_MainFormUnit.cpp"
