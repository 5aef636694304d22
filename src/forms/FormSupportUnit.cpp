#include "forms/FormSupportUnit.h"

#include "forms/QtTranslations.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleHints>
#include <QTranslator>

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

// The CJK fonts to fall back on, best first: the Windows ones, then those Linux systems carry.
const QStringList CjkFamilies = {QStringLiteral("宋体"),
                                 QStringLiteral("SimSun"),
                                 QStringLiteral("NSimSun"),
                                 QStringLiteral("WenQuanYi Micro Hei"),
                                 QStringLiteral("Noto Sans CJK SC"),
                                 QStringLiteral("Noto Serif CJK SC"),
                                 QStringLiteral("AR PL UMing CN")};

} // namespace

void SetApplicationTitle(const QString& title) {
    qApp->setProperty(TitleProperty, title);
}

QString ApplicationTitle() {
    return qApp->property(TitleProperty).toString();
}

void ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& Text) {
    QMessageBox box(icon, caption, Text, QMessageBox::Ok, parent);
    // Set here, not left to the translations, which a system may lack.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.exec();
}

bool WindowsAreSeen() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void ShowErrorBox(QWidget* parent, const QString& message) {
    ShowMessageBox(parent, QMessageBox::Critical, ApplicationTitle(), message);
}

QFont DialogFont() {
    QFont font;
    font.setFamilies(CjkFamilies);
    font.setPixelSize(12);
    return font;
}

QFont WindowFont() {
    QFont font;
    // Tahoma took over from MS Sans Serif on Windows; the others are the nearest plain sans-serif faces.
    font.setFamilies(QStringList{QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                                 QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"),
                                 QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")} +
                     CjkFamilies);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

void SetPasswordEcho(QLineEdit* edit) {
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyle(AsteriskStyle());
}

void InstallChineseTranslations(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QtTranslationsFolder())) {
        QCoreApplication::installTranslator(translator);
    } else {
        delete translator;
    }
}

void SteadyTextCursors() {
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}

Qt::WindowFlags FixedDialogFlags() {
    return Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowCloseButtonHint;
}

namespace {

template <class TControl> TControl* Placed(TControl* control, const char* objectName, const QRect& geometry) {
    control->setObjectName(QString::fromLatin1(objectName));
    control->setGeometry(geometry);
    return control;
}

} // namespace

QLabel* NewLabel(QWidget* parent, const char* objectName, const QString& caption, const QRect& geometry) {
    return Placed(new QLabel(caption, parent), objectName, geometry);
}

QLabel* NewLabel(QWidget* parent, const char* objectName, const QRect& geometry) {
    return Placed(new QLabel(parent), objectName, geometry);
}

QLineEdit* NewEdit(QWidget* parent, const char* objectName, const QString& text, const QRect& geometry) {
    return Placed(new QLineEdit(text, parent), objectName, geometry);
}

QLineEdit* NewPasswordEdit(QWidget* parent, const char* objectName, const QRect& geometry) {
    QLineEdit* edit = NewEdit(parent, objectName, QString(), geometry);
    SetPasswordEcho(edit);
    return edit;
}

QPushButton* NewButton(QWidget* parent, const char* objectName, const QString& caption,
                       const QRect& geometry) {
    QPushButton* button = Placed(new QPushButton(caption, parent), objectName, geometry);
    button->setAutoDefault(true);
    return button;
}
