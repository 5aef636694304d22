#pragma once

#include <memory>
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
class TTcpConnection;
class TTcpServer;

// The operator's view of the running server and the owner of the door-lock listener.
class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    explicit TMainForm(QWidget* parent = nullptr);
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
    std::unique_ptr<TTcpServer> TCPServer;
    // Why the listener could not start; empty while it listens.
    std::string ListenerError;
    // False where nobody would see the listener's error box (a service, offscreen): StartListener then only
    // logs its failure and leaves ListenerError for start-up to act on.
    static inline bool ShowListenerFailure = true;

    void FormCreate();
    void FormDestroy();
    void FormCloseQuery(bool& CanClose);
    void StartListener();
    void StopListener();
    void ExitActionExecute();
    void OptionActionExecute();
    void ChangePasswordActionExecute();
    void AboutActionExecute();
    void TestActionExecute();
    // Runs on the connection's own thread, so it touches no control.
    void TCPServerExecute(TTcpConnection& connection);

signals:
    // The window has closed; whoever runs it may end its loop.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    QAction* AddAction(const char* objectName, const QString& caption, int imageIndex,
                       void (TMainForm::*handler)());
    void BuildMenu();
    void BuildToolBar();
    // Sizes the window so that, frame included, it is OuterSize; with centre, also centres it on its screen.
    void FitOuterSize(bool centre);

    static constexpr QSize OuterSize{873, 500};
    bool fitted_ = false;
    QMargins fittedFrame_;

    bool closingBySystem_ = false;
    bool closed_ = false;
};

// The main window while it exists, as the program's other windows know it; null otherwise.
extern TMainForm* MainForm;
