// Start-up and shutdown of the door-lock interface server, all on the main thread.

#include "common/DateTimeUnit.h"
#include "common/Platform.h"
#include "encoder/OptionFormUnit.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "host/ApplicationUnit.h"
#include "host/MainFormUnit.h"
#include "host/ShutdownSignalUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "records/PostgresDoorlockStoreUnit.h"
#include "settings/DoorlockDbOptionUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

namespace {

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
    if (LogFile != nullptr) {
        LogFile->WriteLog(what);
    }
    std::fprintf(stderr, "ostrel-doorlock: %s\n", what);
}

std::string MessageOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown exception";
    }
}

// Step 13 on every path: the log is the last object to go.
struct TLogRelease {
    std::unique_ptr<TLogFile>& log;
    ~TLogRelease() {
        LogFile = nullptr;
        log.reset();
    }
};

int Run() {
    const std::string folder = ExecutableFolder();

    // 1. The settings objects live until the process ends.
    static TOption option(folder + "Option.ini");
    Option = &option;
    Option->LoadFromFile();

    // 2. The log's name is fixed by the start date for the whole run.
    auto logFile = std::make_unique<TLogFile>(LogFileNameFor(folder, Now()));
    LogFile = logFile.get();
    const TLogRelease logRelease{logFile};

    // 3.
    static TSysOption sysOption(folder + "Option.ini");
    SysOption = &sysOption;
    SysOption->LoadFromFile();

    // 4. Whatever the record settings say; a database that does not open is logged and start-up goes on.
    // A connection string in [DoorlockDb] puts the store on a database server instead of Client.mdb.
    InitializeCom();
    TDoorlockDbOption doorlockDbOption(folder + "Option.ini");
    doorlockDbOption.LoadFromFile();
    auto recordManager =
        doorlockDbOption.ConnectionString.empty()
            ? std::make_unique<TDoorlockRecordManager>(folder + "Client.mdb")
            : std::make_unique<TDoorlockRecordManager>(
                  folder + "Client.mdb",
                  std::make_unique<TPostgresDoorlockStore>(doorlockDbOption.ConnectionString));
    DoorlockRecordManager = recordManager.get();
    recordManager->Open();

    // 5. The program reads no command-line arguments: Qt sees only the program's name.
    int qtArgc = 1;
    char programName[] = "ostrel-doorlock";
    char* qtArgv[] = {programName, nullptr};
    QApplication app(qtArgc, qtArgv);
    TShutdownSignal shutdownSignal;
    QSocketNotifier signalNotifier(shutdownSignal.ReadFd(), QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&shutdownSignal] {
        shutdownSignal.Acknowledge();
        CloseMainWindowsBySystem();
    });

    // 6.
    SetOptionDialogRoutine(&ShowOptionForm);
    auto driver = std::make_unique<TScRF75Doorlock>();
    Doorlock = driver.get();

    std::exception_ptr failure;
    try {
        // 7. The driver logs the outcome; the window opens either way.
        driver->OpenPort();
        // 8, and 9 inside: freeing the window stops the listener and waits for its connections.
        RunMainWindow(app, driver.get());
        // 10.
        driver->ClosePort();
    } catch (...) {
        failure = std::current_exception();
    }

    // 11. Under the encoder lock, so that no connection run can still be inside the driver.
    {
        std::lock_guard encoder(EncoderLock());
        Doorlock = nullptr;
        driver.reset();
    }

    // 12. Store calls run inside encoder runs, so none can still be using the store once the lock is ours.
    {
        std::lock_guard encoder(EncoderLock());
        DoorlockRecordManager = nullptr;
        recordManager.reset();
    }
    UninitializeCom();

    if (failure) {
        Report(MessageOf(failure).c_str());
        return 1;
    }
    return 0; // 13. The log is released on the way out.
}

} // namespace

int main() {
    try {
        return Run();
    } catch (const std::exception& error) {
        Report(error.what());
    } catch (...) {
        Report("Unknown exception");
    }
    return 1;
}
