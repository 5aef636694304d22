#pragma once

#include <exception>
#include <QFont>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <utility>

class QCoreApplication;
class QLabel;
class QLineEdit;
class QPushButton;
class QRect;
class QWidget;

// What every window and dialog of the program shares. It knows no form, so that every form can use it.

// The application's title, set by the main window when it is created: the caption of the error box.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// Every message box of the program goes through here: modal, one button reading "确定", a child of parent
// (or of no window when parent is null), so that whoever waits on it can find it among the top-level
// widgets.
void ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& Text);

// False on the platforms that draw windows in memory only (offscreen, minimal): nobody sees a window or a
// box there, as when the program runs as a service.
bool WindowsAreSeen();

// The application's standard error box: the message, the application's title as caption, the error icon.
void ShowErrorBox(QWidget* parent, const QString& message);

// Runs one form event handler. An exception ends the handler, is shown in the error box and the window
// goes on; nothing escapes into Qt, which cannot unwind through its event loop.
template <class THandler> void Guarded(QWidget* parent, THandler&& handler) noexcept {
    try {
        std::forward<THandler>(handler)();
    } catch (const std::exception& error) {
        ShowErrorBox(parent, QString::fromUtf8(error.what()));
    } catch (...) {
        ShowErrorBox(parent, QStringLiteral("Unknown exception"));
    }
}

// Connects a signal to a form's event handler, which then runs inside Guarded.
template <class TSender, class TSignal, class TForm>
QMetaObject::Connection ConnectHandler(TSender* sender, TSignal signal, TForm* form,
                                       void (TForm::*handler)()) {
    return QObject::connect(sender, signal, form,
                            [form, handler] { Guarded(form, [&] { (form->*handler)(); }); });
}

// "宋体" at 9 points (12 pixels) for the password dialogs and the About box, falling back to a CJK font
// that the system has.
QFont DialogFont();

// "MS Sans Serif" at 8 points (11 pixels), or the closest font the system has, for the main window and the
// encoder's dialogs; Chinese text falls back to a CJK font, as Windows links one in for it.
QFont WindowFont();

// Echoes one "*" for every character typed.
void SetPasswordEcho(QLineEdit* edit);

// The flags of every fixed-size dialog: a title with the system menu and the close button.
Qt::WindowFlags FixedDialogFlags();

// The builders of every form: each control is owned by its parent and has its object name and place.
QLabel* NewLabel(QWidget* parent, const char* objectName, const QString& caption, const QRect& geometry);
// A label without a caption, for a picture or a text filled in later.
QLabel* NewLabel(QWidget* parent, const char* objectName, const QRect& geometry);
QLineEdit* NewEdit(QWidget* parent, const char* objectName, const QString& text, const QRect& geometry);
// An edit that echoes "*" for every character typed.
QLineEdit* NewPasswordEdit(QWidget* parent, const char* objectName, const QRect& geometry);
// A focused button takes Enter itself; the default button takes it only when no button has the focus.
QPushButton* NewButton(QWidget* parent, const char* objectName, const QString& caption,
                       const QRect& geometry);

// Qt's own texts (an edit's context menu, a standard button) in Simplified Chinese, from the translations
// the system has installed; without them those texts stay in English and nothing else changes.
void InstallChineseTranslations(QCoreApplication& app);

// Text cursors stay lit instead of blinking: every blink lays out and repaints the text around the cursor,
// which would keep an idle server busy for as long as a text has the focus, with a window or offscreen.
void SteadyTextCursors();
