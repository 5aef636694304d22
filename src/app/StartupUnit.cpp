// Start-up and shutdown of the door-lock interface server, all on the main thread.

#include "app/StartupUnit.h"

#include "app/ProcessContextUnit.h"
#include "app/ShutdownWatch.h"
#include "app/WindowPlatform.h"
#include "common/DateTimeUnit.h"
#include "common/Platform.h"
#include "common/TextUnit.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "encoder/VendorLibraryUnit.h"
#include "forms/FormSupportUnit.h"
#include "gui/ApplicationUnit.h"
#include "gui/MainFormUnit.h"
#include "gui/OptionFormUnit.h"
#include "host/CommandLineUnit.h"
#include "host/DoorlockServerUnit.h"
#include "host/ShutdownSignalUnit.h"
#include "host/TcpServerUnit.h"
#include "operations/EncoderLockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "records/PostgresDoorlockStoreUnit.h"
#include "settings/DoorlockDbOptionUnit.h"
#include "settings/IniFileUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <QWidget>
#include <string>
#include <vector>

namespace {

// A service manager hears of the shutdown once, whichever way it began.
void NotifyStopping() {
    static bool told = false;
    if (!told) {
        told = true;
        NotifyServiceManager("STOPPING=1");
    }
}

// A stop asked by the system closes the main window without the password; before the window exists the
// byte waits in the pipe until the window's loop runs.
void CloseMainWindowsBySystem() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* form = qobject_cast<TMainForm*>(widget)) {
            form->CloseBySystem();
        }
    }
}

// What escapes start-up or shutdown goes to the log, while there is one, and to the standard error.
void Report(const char* what) {
    LogAndReport(EscapeForLog(what));
}

std::string MessageOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "未知异常";
    }
}

// On every path out, the log is the last object to go.
struct TLogRelease {
    std::unique_ptr<TLogFile>& log;
    ~TLogRelease() {
        LogFile = nullptr;
        log.reset();
    }
};

// Offscreen, Qt warns about window features that do not exist there ("This plugin does not support
// propagateSizeHints()"); such lines would bury the server's own in a service's journal. Every other message
// goes on as Qt would write it.
QtMessageHandler qtMessageHandler = nullptr;
void PassQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support"))) {
        return;
    }
    // Qt's own handler would write the journal's lines without their level.
    const TReportLevel level = type == QtWarningMsg                          ? TReportLevel::Warning
                               : type == QtCriticalMsg || type == QtFatalMsg ? TReportLevel::Error
                                                                             : TReportLevel::Info;
    if (qtMessageHandler != nullptr && JournalLevelPrefix(level).empty()) {
        qtMessageHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s%s\n", JournalLevelPrefix(level).c_str(),
                     qPrintable(qFormatLogMessage(type, context, message)));
    }
}

// Qt reads its platform from the environment; without one chosen, a start with no display (a service, an SSH
// session) runs offscreen instead of aborting, and a display that cannot be opened falls back the same way.
void ChooseWindowPlatform() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        return;
    }
    qputenv("QT_QPA_PLATFORM", DefaultWindowPlatforms());
}

// False when every platform Qt would try draws offscreen: no window could be seen, so none is made.
bool PlatformMayShowWindows() {
    const QList<QByteArray> platforms = qgetenv("QT_QPA_PLATFORM").split(';');
    return std::any_of(platforms.begin(), platforms.end(), [](const QByteArray& entry) {
        const QByteArray name = entry.split(':').front().trimmed();
        return !name.isEmpty() && name != "offscreen" && name != "minimal";
    });
}

// A run that ends in order says so, with the reason, as the log's last entry: a stop can then be told from a
// crash.
class TOrderlyEnd {
public:
    explicit TOrderlyEnd(const TShutdownSignal& shutdownSignal) : shutdownSignal_(shutdownSignal) {}
    ~TOrderlyEnd() {
        if (exitCode_ == 0) {
            Log(Reason() + "，程序正常结束(退出码0)");
        }
    }
    TOrderlyEnd(const TOrderlyEnd&) = delete;
    TOrderlyEnd& operator=(const TOrderlyEnd&) = delete;

    // The run ends with exitCode, returned; WindowClosed when the main window's close ended it.
    int EndsWith(int exitCode, bool windowClosed = false) {
        exitCode_ = exitCode;
        windowClosed_ = windowClosed;
        return exitCode;
    }

private:
    std::string Reason() const {
        if (const int received = shutdownSignal_.Received(); received != 0) {
            return "收到信号" + TShutdownSignal::Name(received);
        }
        return windowClosed_ ? "主窗口已关闭" : "运行已结束";
    }

    const TShutdownSignal& shutdownSignal_;
    int exitCode_ = -1;
    bool windowClosed_ = false;
};

// Start-up's failures, beyond the log, go to the standard error until the listener has started or failed:
// a service's journal then says why it does not serve.
struct TStartupEcho {
    explicit TStartupEcho(TLogFile& echoed) : log(echoed) { log.EchoToStandardError = true; }
    ~TStartupEcho() { End(); }
    void End() { log.EchoToStandardError = false; }
    TLogFile& log;
};

// The encoder driver, with the options dialog's routine: the RF driver over the vendor libraries.
std::unique_ptr<TBaseDoorlock> MakeEncoderDriver(TVendorLibraries& libraries) {
    SetOptionDialogRoutine([](TVendorLibraries& shown) { ShowOptionForm(shown, *Option, EncoderLock()); });
    auto driver = std::make_unique<TScRF75Doorlock>(libraries, *Option, TLog(LogFile));
    Doorlock = driver.get();
    return driver;
}

// What the run ended with: what escaped the driver's port, the listener or the window, handed back after the
// driver has been freed; ListenerFailed when, without a window, the listener could not start (the run then
// ends at once); StartupEnded when a problem of start-up ended it; WindowClosed when the main window closed.
struct TRunOutcome {
    std::exception_ptr Failure;
    bool ListenerFailed = false;
    bool StartupEnded = false;
    bool WindowClosed = false;
};

// The encoder driver and the server for the run: the driver's port is opened before the listener starts (the
// driver logs the outcome; the run goes on either way), Serve runs with the server, and once the listener has
// stopped the port is closed and the driver freed under the encoder lock, so that no connection run can
// still be inside the driver.
template <class TServe> TRunOutcome RunWithDriver(TVendorLibraries& libraries, TServe&& serve) {
    TRunOutcome outcome;
    auto driver = MakeEncoderDriver(libraries);
    try {
        driver->OpenPort();
        {
            TDoorlockServer server(TDoorlockServerSettings::From(*SysOption), ProcessContext());
            serve(server, outcome);
            server.StopListener();
        }
        NotifyStopping();
        driver->ClosePort();
    } catch (...) {
        outcome.Failure = std::current_exception();
    }
    {
        std::lock_guard encoder(EncoderLock());
        Doorlock = nullptr;
        driver.reset();
    }
    return outcome;
}

// Without a window (a service, no display): no application and no window; the server runs until a stop is
// asked. Nobody would see the listener's error box, nor close a window: a listener that cannot start ends the
// program instead, so that a service manager starts it again.
TRunOutcome RunHeadless(const TShutdownSignal& shutdownSignal, TStartupEcho& startupEcho,
                        const std::vector<TStartupProblem>& problems, TVendorLibraries& libraries) {
    if (!ReportStartupProblems(problems, false, TLog(LogFile))) {
        NotifyStopping();
        TRunOutcome outcome;
        outcome.StartupEnded = true;
        return outcome;
    }
    return RunWithDriver(libraries, [&](TDoorlockServer& server, TRunOutcome& outcome) {
        if (shutdownSignal.Pending()) {
            return;
        }
        const TOutcome listening = server.StartListener();
        startupEcho.End();
        if (!listening) {
            outcome.ListenerFailed = true;
            return;
        }
        NotifyServiceManager("READY=1");
        shutdownSignal.Wait();
        NotifyStopping();
    });
}

// With a window: the application, then the main window over the server until the window closes. None when
// Qt could open no display after all (the run then goes on without a window).
std::optional<TRunOutcome> RunWithWindow(const TShutdownSignal& shutdownSignal, TStartupEcho& startupEcho,
                                         const std::vector<TStartupProblem>& problems,
                                         TVendorLibraries& libraries) {
    // The server's own command line has been read before: Qt sees only the program's name.
    qtMessageHandler = qInstallMessageHandler(PassQtMessage);
    int qtArgc = 1;
    char programName[] = "ostrel-doorlock";
    char* qtArgv[] = {programName, nullptr};
    QApplication app(qtArgc, qtArgv);
    if (!WindowsAreSeen()) {
        return std::nullopt;
    }
    LeaveOwnConsole();
    const std::unique_ptr<QObject> signalWatch = WatchShutdownSignal(shutdownSignal, [&shutdownSignal] {
        shutdownSignal.Acknowledge();
        NotifyStopping();
        CloseMainWindowsBySystem();
    });
    TRunOutcome outcome;
    if (shutdownSignal.Pending()) {
        return outcome;
    }
    // What start-up found wrong is said before the encoder opens, in a box.
    if (!ReportStartupProblems(problems, true, TLog(LogFile))) {
        outcome.StartupEnded = true;
        NotifyStopping();
        return outcome;
    }
    return RunWithDriver(libraries, [&](TDoorlockServer& server, TRunOutcome& served) {
        if (shutdownSignal.Pending()) {
            return;
        }
        // A listener that cannot start is shown in the error box by the window; the program then serves
        // nothing until it is started again, as it always has.
        static_cast<void>(server.StartListener());
        const auto created = [&] {
            startupEcho.End();
            NotifyServiceManager("READY=1");
        };
        // The window shows the listener's stop before it goes.
        RunMainWindow(app, server, *SysOption, created, [&] { server.StopListener(); });
        served.WindowClosed = true;
    });
}

// A window where one can be seen, otherwise the headless run, which makes no application at all.
TRunOutcome RunServing(const TShutdownSignal& shutdownSignal, const TCommandLine& commandLine,
                       TStartupEcho& startupEcho, const std::vector<TStartupProblem>& problems,
                       TVendorLibraries& libraries) {
    ChooseWindowPlatform();
    if (!commandLine.NoWindow && commandLine.Action != TCommandLine::TAction::Service &&
        PlatformMayShowWindows()) {
        if (std::optional<TRunOutcome> outcome =
                RunWithWindow(shutdownSignal, startupEcho, problems, libraries)) {
            return *outcome;
        }
    }
    return RunHeadless(shutdownSignal, startupEcho, problems, libraries);
}

// Start-up found that the folder or the port is another's: it says why (in a box where a window is seen) and
// ends before the record store and the encoder are opened.
int EndStartup(const TShutdownSignal& shutdownSignal, const TCommandLine& commandLine,
               TStartupEcho& startupEcho, const std::vector<TStartupProblem>& problems,
               TVendorLibraries& libraries) {
    const TRunOutcome outcome = RunServing(shutdownSignal, commandLine, startupEcho, problems, libraries);
    if (outcome.Failure) {
        Report(MessageOf(outcome.Failure).c_str());
    }
    return outcome.StartupEnded || !shutdownSignal.Pending() ? 1 : 0;
}

// The folder of the server's own files, with the path separator at its end; why not when the folder named
// on the command line cannot be used.
TResult<std::string> OpenFolder(const TCommandLine& commandLine) {
    std::string folder = ExecutableFolder();
    if (!commandLine.Folder.empty()) {
        TResult<std::string> existing = ExistingFolder(commandLine.Folder);
        if (!existing) {
            return Failure("数据文件夹无法使用: " + existing.Why());
        }
        folder = std::move(existing).Value();
        // The encoder libraries read scRFwt.ini in the folder this variable names.
        if (const TOutcome set = SetProcessEnvironment("DOORLOCK_FOLDER", folder); !set) {
            Report(("无法设置环境变量DOORLOCK_FOLDER，编码器库将在程序文件夹中读取scRFwt.ini: " + set.Why())
                       .c_str());
        }
    }
    return folder;
}

// The door-lock settings; they live until the process ends.
void LoadSettings(const std::string& folder) {
    static TOption option(folder + "Option.ini");
    Option = &option;
    Option->LoadFromFile();
}

// The daily log: each entry goes into the file of its own day, so a run that passes midnight begins a new
// file.
std::unique_ptr<TLogFile> MakeLog(const std::string& folder) {
    auto logFile = TLogFile::Daily(folder);
    LogFile = logFile.get();
    return logFile;
}

// A second server on the folder must find out before it touches the folder's files or the encoder, on which
// the first may be writing a card: false when the lock is another's. Whether the folder and the log can be
// written is said here too.
bool FolderIsOurs(const TExclusiveLock& folderLock, const std::string& folder,
                  std::vector<TStartupProblem>& problems) {
    if (folderLock.HeldByOther()) {
        problems.push_back({"数据文件夹" + folder + "已由另一个正在运行的服务器使用", {}, true});
        return false;
    }
    if (const TOutcome writable = CheckFolderWritable(folder); !writable) {
        LogFile->WriteLog("无法在数据文件夹中写入文件: " + folder + ": " + writable.Why());
    }
    // A service that keeps no log keeps no evidence.
    const std::string logFileName = LogFile->CurrentFileName();
    if (const TOutcome appendable = CheckAppendable(logFileName); !appendable) {
        problems.push_back(
            {"日志文件" + logFileName + "无法写入(" + appendable.Why() + ")，本次运行不留日志", {}});
    }
    return true;
}

// The system settings, from the same Option.ini; they live until the process ends.
void LoadSystemSettings(const std::string& folder, std::vector<TStartupProblem>& problems) {
    static TSysOption sysOption(folder + "Option.ini");
    SysOption = &sysOption;
    SysOption->LoadFromFile();
    LogFile->SetKeepDays(SysOption->LogKeepDays.Get());
    // A settings file that cannot be read leaves every key at its default, the listener's port and
    // AllowedClients included: the window admits nobody until it can be read.
    if (const std::string unread = SysOption->ReadProblem.Get(); !unread.empty()) {
        problems.push_back({"设置文件" + folder + "Option.ini 无法读取(" + unread +
                                ")：所有设置使用默认值，不接受任何客户端的连接，修好后重新启动程序",
                            {}});
    }
    // A settings file that is no text (UTF-16, binary) would otherwise start the server on defaults unseen.
    if (const TOutcome text = TIniFile(folder + "Option.ini").ReadsAsText(); !text) {
        Report((folder + "Option.ini 无法作为设置文件读取(" + text.Why() + ")，读不出的设置一律使用默认值")
                   .c_str());
    }
}

// A port another program (or a server on another folder) listens on is found before the encoder opens: false
// then. The listener itself still starts with the main window.
bool PortIsFree(std::vector<TStartupProblem>& problems) {
    const int32_t port = SysOption->DoorlockPortNo.Get();
    if (const TOutcome available = TTcpServer::PortAvailable(port); !available) {
        const std::string& taken = available.Why();
        problems.push_back({"监听端口" + std::to_string(port) + "无法使用(" + taken + ")", taken, true});
        return false;
    }
    return true;
}

// The record store, whatever the record settings say; a database that does not open is logged and start-up
// goes on. A connection string in [DoorlockDb] puts the store on a database server instead of Client.mdb.
std::unique_ptr<TDoorlockRecordManager> OpenRecordStore(const std::string& folder,
                                                        std::vector<TStartupProblem>& problems) {
    InitializeCom();
    TDoorlockDbOption doorlockDbOption(folder + "Option.ini");
    doorlockDbOption.LoadFromFile();
    auto recordManager =
        doorlockDbOption.ConnectionString.empty()
            ? std::make_unique<TDoorlockRecordManager>(folder + "Client.mdb", TLog(LogFile))
            : std::make_unique<TDoorlockRecordManager>(
                  folder + "Client.mdb",
                  std::make_unique<TPostgresDoorlockStore>(doorlockDbOption.ConnectionString), TLog(LogFile));
    DoorlockRecordManager = recordManager.get();
    recordManager->Open();
    // The journal has said why it did not open; without it no issue record would be kept.
    if (SysOption->SaveDoorlockRecord.Get() && !recordManager->JournalOpened()) {
        problems.push_back({"SaveDoorlockRecord 已开启，但记录暂存文件" + recordManager->JournalFileName +
                                "无法使用，发卡记录无处保存",
                            {}});
    }
    return recordManager;
}

// The record store is freed under the encoder lock: store calls run inside encoder runs, so none can still be
// using the store once the lock is ours.
void CloseRecordStore(std::unique_ptr<TDoorlockRecordManager>& recordManager) {
    {
        std::lock_guard encoder(EncoderLock());
        DoorlockRecordManager = nullptr;
        recordManager.reset();
    }
    UninitializeCom();
}

// The exit code of a run that got as far as the application, with the reason for a failure.
int ExitCodeOf(const TRunOutcome& outcome) {
    if (outcome.Failure) {
        Report(MessageOf(outcome.Failure).c_str());
        return 1;
    }
    if (outcome.ListenerFailed) {
        Report("监听服务器未能启动，没有窗口可以显示，程序结束(退出码1)");
        return 1;
    }
    return outcome.StartupEnded ? 1 : 0;
}

// Start-up as its steps, then the run, then shutdown. A stop signal that arrives during start-up ends it
// before the next step; what exists is then released in the order of shutdown: the record store, the vendor
// bridge, the folder lock and, last of all, the log, whose last entry says that the run ended in order.
int Run(const TShutdownSignal& shutdownSignal, const TCommandLine& commandLine) {
    const TResult<std::string> opened = OpenFolder(commandLine);
    if (!opened) {
        // No log can be written without the folder.
        Report(opened.Why().c_str());
        return 1;
    }
    const std::string& folder = opened.Value();
    LoadSettings(folder);
    if (shutdownSignal.Pending()) {
        return 0;
    }

    auto logFile = MakeLog(folder);
    const TLogRelease logRelease{logFile};
    TOrderlyEnd orderlyEnd(shutdownSignal);
    TStartupEcho startupEcho(*logFile);
    // The vendor's libraries beside the program, shared by the driver, the bridge and the options dialog.
    TVendorLibraries vendorLibraries(ExecutableFolder(), TLog(LogFile));
    std::vector<TStartupProblem> problems;
    // The folder's lock is held until the run ends.
    const TExclusiveLock folderLock(folder, TExclusiveLock::TOn::Folder);
    if (!FolderIsOurs(folderLock, folder, problems)) {
        return orderlyEnd.EndsWith(
            EndStartup(shutdownSignal, commandLine, startupEcho, problems, vendorLibraries));
    }
    if (shutdownSignal.Pending()) {
        return orderlyEnd.EndsWith(0);
    }

    LoadSystemSettings(folder, problems);
    if (!PortIsFree(problems)) {
        return orderlyEnd.EndsWith(
            EndStartup(shutdownSignal, commandLine, startupEcho, problems, vendorLibraries));
    }
    if (shutdownSignal.Pending()) {
        return orderlyEnd.EndsWith(0);
    }

    // Many clients may wait at once, each on a connection of its own.
    RaiseOpenFileLimit();
    auto recordManager = OpenRecordStore(folder, problems);
    // The vendor's Windows DLLs, when they lie beside the program, are served by the Wine bridge: it starts
    // now, before the encoder's port opens, and ends with the run; a stop cuts Wine's first start short.
    const TVendorBridgeRun vendorBridge(vendorLibraries, Option, TLog(LogFile), folder,
                                        shutdownSignal.ReadFd());

    TRunOutcome outcome;
    if (!shutdownSignal.Pending()) {
        outcome = RunServing(shutdownSignal, commandLine, startupEcho, problems, vendorLibraries);
    }
    CloseRecordStore(recordManager);
    // The vendor bridge, the folder lock and the log are released on the way out, the orderly end's line
    // last.
    return orderlyEnd.EndsWith(ExitCodeOf(outcome), outcome.WindowClosed);
}

} // namespace

int RunServer(const TCommandLine& commandLine) {
    try {
        // First of all, so that a stop asked at any moment of start-up ends the program in order.
        const TShutdownSignal shutdownSignal;
        return Run(shutdownSignal, commandLine);
    } catch (const std::exception& error) {
        Report(error.what());
    } catch (...) {
        Report("未知异常");
    }
    return 1;
}

TResult<int> RunServerAsService(const TCommandLine& commandLine) {
    try {
        // Before the manager's controls can arrive: a stop asked while the service starts ends its start-up.
        const TShutdownSignal shutdownSignal;
        const TServiceRun service{
            DoorlockServiceName,
            [&] {
                try {
                    return Run(shutdownSignal, commandLine);
                } catch (const std::exception& error) {
                    Report(error.what());
                } catch (...) {
                    Report("未知异常");
                }
                return 1;
            },
            [&](TServiceControl control) { shutdownSignal.AskByServiceManager(control); }};
        return RunAsService(service);
    } catch (const std::exception& error) {
        Report(error.what());
    } catch (...) {
        Report("未知异常");
    }
    return 1;
}
