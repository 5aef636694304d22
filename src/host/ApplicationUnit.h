#pragma once

#include <exception>
#include <QFont>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <utility>

class QApplication;
class QLineEdit;
class QWidget;
class TBaseDoorlock;

// The application's title, set by the main window when it is created: the caption of the error box.
void SetApplicationTitle(const QString& Title);
QString ApplicationTitle();

// Every message box of the program goes through here: modal, one OK button, a child of Parent (or of
// no window when Parent is null), so that whoever waits on it can find it among the top-level widgets.
void ShowMessageBox(QWidget* Parent, QMessageBox::Icon Icon, const QString& Caption, const QString& Text);

// The application's standard error box: the message, the application's title as caption, the error icon.
void ShowErrorBox(QWidget* Parent, const QString& Message);

// Runs one form event handler. An exception ends the handler, is shown in the error box and the window
// goes on; nothing escapes into Qt, which cannot unwind through its event loop.
template <class THandler> void Guarded(QWidget* Parent, THandler&& Handler) noexcept {
    try {
        std::forward<THandler>(Handler)();
    } catch (const std::exception& error) {
        ShowErrorBox(Parent, QString::fromUtf8(error.what()));
    } catch (...) {
        ShowErrorBox(Parent, QStringLiteral("Unknown exception"));
    }
}

// Connects a signal to a form's event handler, which then runs inside Guarded.
template <class TSender, class TSignal, class TForm>
QMetaObject::Connection ConnectHandler(TSender* Sender, TSignal Signal, TForm* Form,
                                       void (TForm::*Handler)()) {
    return QObject::connect(Sender, Signal, Form,
                            [Form, Handler] { Guarded(Form, [&] { (Form->*Handler)(); }); });
}

// "宋体" at 9 points (12 pixels) for the dialogs, falling back to a CJK font that the system has.
QFont DialogFont();

// Echoes one "*" for every character typed.
void SetPasswordEcho(QLineEdit* Edit);

// Makes Driver the current driver Doorlock, creates the main window, shows it and runs the event loop until
// the window has closed (closing asks for the password unless TMainForm::CloseBySystem closes it), then
// frees the window, which stops the listener; the window is freed also when the loop ends by an exception.
void RunMainWindow(QApplication& App, TBaseDoorlock* Driver);
