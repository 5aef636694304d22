#include "host/ApplicationUnit.h"

#include "encoder/BaseDoorlockUnit.h"
#include "host/MainFormUnit.h"

#include <memory>
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>

namespace {

// Kept in the application object, so that it lives and dies with it.
constexpr const char* TitleProperty = "doorlockApplicationTitle";

class TAsteriskStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) {
            return '*';
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QStyle* AsteriskStyle() {
    // One instance, owned by the application object, which outlives every widget that uses it.
    static QPointer<QStyle> style;
    if (style.isNull()) {
        style = new TAsteriskStyle(QStyleFactory::create(QApplication::style()->name()));
        style->setParent(qApp);
    }
    return style.data();
}

} // namespace

void SetApplicationTitle(const QString& Title) {
    qApp->setProperty(TitleProperty, Title);
}

QString ApplicationTitle() {
    return qApp->property(TitleProperty).toString();
}

void ShowMessageBox(QWidget* Parent, QMessageBox::Icon Icon, const QString& Caption, const QString& Text) {
    QMessageBox box(Icon, Caption, Text, QMessageBox::Ok, Parent);
    box.exec();
}

void ShowErrorBox(QWidget* Parent, const QString& Message) {
    ShowMessageBox(Parent, QMessageBox::Critical, ApplicationTitle(), Message);
}

QFont DialogFont() {
    QFont font;
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Serif CJK SC"), QStringLiteral("AR PL UMing CN")});
    font.setPixelSize(12);
    return font;
}

void SetPasswordEcho(QLineEdit* Edit) {
    Edit->setEchoMode(QLineEdit::Password);
    Edit->setStyle(AsteriskStyle());
}

void RunMainWindow(QApplication& App, TBaseDoorlock* Driver) {
    Doorlock = Driver;
    // The loop below ends when the main window closes, not when some other window happens to be the last.
    App.setQuitOnLastWindowClosed(false);
    const auto form = std::make_unique<TMainForm>();
    if (form->HasClosed()) {
        return;
    }
    QEventLoop loop;
    QObject::connect(form.get(), &TMainForm::Closed, &loop, &QEventLoop::quit);
    form->show();
    loop.exec();
}
