// Saves a picture of every window of the program into the folder given as the only argument:
//   xvfb-run -a -s "-screen 0 1280x800x24" doorlock-form-screenshots docs/screenshots
#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/FairLockUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/VendorLibraryUnit.h"
#include "gui/AboutFormUnit.h"
#include "gui/ChangePasswordFormUnit.h"
#include "gui/CheckPasswordFormUnit.h"
#include "gui/DoorlockTestFormUnit.h"
#include "gui/MainFormUnit.h"
#include "gui/OptionFormUnit.h"
#include "GuiTestSupport.h"
#include "host/DoorlockServerUnit.h"
#include "ModalDriver.h"
#include "operations/RequestContextUnit.h"
#include "settings/OptionUnit.h"
#include "settings/PasswordHashUnit.h"
#include "settings/SysOptionUnit.h"

#include <cstdio>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <string>

namespace {

// Set once in main before the first picture is taken. Save reads it each time, so it must not be
// empty by then.
QString OutputFolder;
// Goes from true to false and never back: one picture that cannot be written makes the exit status
// 1, while the remaining windows are still tried.
bool AllSaved = true;

// Also called from inside the steps that answer dialogs. The wait keeps the event loop running, so
// an open dialog goes on painting. The picture format follows from the .png ending of the name.
void Save(QWidget* window, const char* name) {
    // Time for the window to be laid out and painted before it is grabbed.
    QTest::qWait(300);
    const QString path = QDir(OutputFolder).filePath(QString::fromLatin1(name));
    if (!window->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        AllSaved = false;
    }
}

} // namespace

// Exit status: 2 for a wrong argument count, 1 when the server does not listen or a picture is not
// written, 0 otherwise.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    OutputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(OutputFolder);

    // Declared before everything that uses a file in it, so it is destroyed after them.
    TTempFolder folder;
    const std::string optionFile = (folder.Path() / "Option.ini").string();
    WriteFileBytes(optionFile, "[SysOption]\r\nPassword=" + HashPassword("Secret7", 1000) +
                                   "\r\nDoorlockPortNo=" + std::to_string(FreePort()) + "\r\n");
    TSysOption sysOption(optionFile);
    sysOption.LoadFromFile();
    TOption option(optionFile);
    option.LoadFromFile();
    TBaseDoorlock doorlock;
    TFairLock encoderLock;
    TSystemClock clock;
    // The empty log and the null pointer leave the server without a log and a record store.
    const TRequestContext context{sysOption, TLog(), nullptr, doorlock, encoderLock, clock};

    TDoorlockServer server(TDoorlockServerSettings::From(sysOption), context);
    if (const TOutcome listening = server.StartListener(); !listening) {
        std::fprintf(stderr, "the server does not listen: %s\n", listening.Why().c_str());
        return 1;
    }
    TMainForm form(server, sysOption);
    form.show();
    Save(&form, "main-window.png");

    {
        // The step has to be in place before trigger(): the dialog is modal, and the call does not
        // return until the step has closed it.
        TModalDriver driver({TModalDriver::On<TAboutForm>([](TAboutForm* about) {
            Save(about, "about.png");
            about->btnOK->click();
        })});
        form.AboutAction->trigger();
    }
    {
        TModalDriver driver;
        // "secret" is not "Secret7", so OK brings up the message box and the dialog stays open
        // behind it. The third step meets that same dialog again and rejects it, which leaves the
        // main window open for the pictures that follow.
        driver.Expect(
            {TModalDriver::On<TCheckPasswordForm>([](TCheckPasswordForm* dialog) {
                 QTest::keyClicks(dialog->edtPswd, QStringLiteral("secret"));
                 Save(dialog, "check-password.png");
                 dialog->btnOK->click();
             }),
             TModalDriver::On<QMessageBox>([](QMessageBox* box) {
                 Save(box, "wrong-password-box.png");
                 box->accept();
             }),
             TModalDriver::On<TCheckPasswordForm>([](TCheckPasswordForm* dialog) { dialog->reject(); })});
        form.ExitAction->trigger();
    }
    {
        TModalDriver driver;
        // The two entries differ in their last character, so OK ends in the mismatch box. As with
        // the password check, the dialog survives the box and has to be dismissed by a step of its
        // own.
        driver.Expect(
            {TModalDriver::On<TChangePasswordForm>([](TChangePasswordForm* dialog) {
                 QTest::keyClicks(dialog->edtPswd, QStringLiteral("NewPass1"));
                 QTest::keyClicks(dialog->edtConfirmPswd, QStringLiteral("NewPass2"));
                 Save(dialog, "change-password.png");
                 dialog->btnOK->click();
             }),
             TModalDriver::On<QMessageBox>([](QMessageBox* box) {
                 Save(box, "password-mismatch-box.png");
                 box->accept();
             }),
             TModalDriver::On<TChangePasswordForm>([](TChangePasswordForm* dialog) { dialog->reject(); })});
        // Called directly because ChangePasswordAction would ask for the administrator password
        // first.
        ChangeAdminPassword(&form, sysOption);
    }
    {
        // The application's error box, as a port taken by another program brings it up.
        TPortHolder otherProgram;
        // The port must be set before From reads the settings for the second server.
        sysOption.DoorlockPortNo.Set(otherProgram.Port());
        TModalDriver driver({TModalDriver::On<QMessageBox>([](QMessageBox* box) {
            Save(box, "error-box.png");
            box->accept();
        })});
        TDoorlockServer refused(TDoorlockServerSettings::From(sysOption), context);
        static_cast<void>(refused.StartListener()); // refused: the port is the other program's
        TMainForm second(refused, sysOption);
    }

    {
        // The encoder's options, saved: the box that asks for a restart.
        TVendorLibraries libraries(folder.Folder(), TLog());
        TModalDriver driver;
        // OK rather than a reject: saving is what leads to the restart box awaited by the second
        // step.
        driver.Expect({TModalDriver::On<TOptionForm>([](TOptionForm* dialog) {
                           Save(dialog, "options.png");
                           dialog->OKBtn->click();
                       }),
                       TModalDriver::On<QMessageBox>([](QMessageBox* box) {
                           Save(box, "options-restart-box.png");
                           box->accept();
                       })});
        // Opened directly, as OptionAction would ask for the password and then go to the driver
        // object.
        ShowOptionForm(libraries, option, encoderLock);
    }
    {
        TModalDriver driver({TModalDriver::On<TDoorlockTestForm>([](TDoorlockTestForm* dialog) {
            Save(dialog, "doorlock-test.png");
            dialog->reject();
        })});
        form.TestAction->trigger();
    }

    // No driver is alive here to answer a password dialog, so the window is closed by the way that
    // asks for none; an ordinary close would wait for an operator.
    form.CloseBySystem();
    return AllSaved ? 0 : 1;
}
