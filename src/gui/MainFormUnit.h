#pragma once

#include "host/DoorlockServerUnit.h"

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QMargins>
#include <QSize>
#include <string>

class QAction;
class QCloseEvent;
class QMoveEvent;
class QShowEvent;
class QMenuBar;
class QPlainTextEdit;
class QStatusBar;
class QToolBar;
class TSysOption;

// The operator's view of the running server: the window is given the server and the system settings, shows
// the server's running text and the listener's failure, and offers the operator's actions: the password
// dialogs over the settings, the encoder's options and test dialogs over the server's driver and context.
// Whoever owns the server starts and stops it.
class TMainForm : public QMainWindow, private TDoorlockServerObserver {
    Q_OBJECT

public:
    TMainForm(TDoorlockServer& server, TSysOption& settings, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Closes without asking for the password, closing any dialog open above the window first: a stop asked
    // by the system (SIGINT, SIGTERM), not by the operator.
    void CloseBySystem();
    // True once a close has been accepted.
    bool HasClosed() const { return closed_; }

    QStatusBar* StatusBar = nullptr;
    QPlainTextEdit* InfoMemo = nullptr;
    QToolBar* ToolBar = nullptr;
    QMenuBar* MainMenu = nullptr;
    // Index 0 options, 1 change password, 2 about, 3 exit.
    QList<QIcon> ImageList;
    QList<QAction*> ActionList;
    QAction* ExitAction = nullptr;
    QAction* OptionAction = nullptr;
    QAction* ChangePasswordAction = nullptr;
    QAction* AboutAction = nullptr;
    QAction* TestAction = nullptr;
    // The server the window shows.
    TDoorlockServer& Server;

    void FormCreate();
    void FormDestroy();
    void FormCloseQuery(bool& canClose);
    void ExitActionExecute();
    void OptionActionExecute();
    void ChangePasswordActionExecute();
    void AboutActionExecute();
    void TestActionExecute();

signals:
    // The window has closed; whoever runs it may end its loop.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // The server's running text goes into InfoMemo; its listener's failure into the error box.
    void ServerSaid(const std::string& line) override;
    void ListenerFailed(const std::string& error) override;

    QAction* AddAction(const char* objectName, const QString& caption, int imageIndex,
                       void (TMainForm::*handler)());
    void BuildMenu();
    void BuildToolBar();
    // Sizes the window so that, frame included, it is OuterSize; with centre, also centres it on its screen.
    void FitOuterSize(bool centre);

    static constexpr QSize OuterSize{873, 500};
    bool fitted_ = false;
    QMargins fittedFrame_;

    TSysOption& settings_;
    bool closingBySystem_ = false;
    bool closed_ = false;
};

// The main window while it exists, as the program's other windows know it; null otherwise.
extern TMainForm* MainForm;
