/*
 * Builds a fixed-size about dialog with a picture, four labels, a text box and an OK button. The
 * constructor lays out the labels empty and then runs FormCreate, which sets the window title and
 * the label texts from literals kept in that one method.
 */
#include "host/AboutFormUnit.h"

#include "forms/FormSupportUnit.h"
#include "forms/PicturesUnit.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

QLabel* NewLabel(QWidget* parent, const char* objectName, const QRect& geometry) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setGeometry(geometry);
    return label;
}

} // namespace

TAboutForm::TAboutForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("AboutForm"));
    setFont(DialogFont());
    setFixedSize(413, 262);

    Image1 = NewLabel(this, "Image1", QRect(12, 12, 132, 238));
    Image1->setPixmap(AboutPicture(132, 238));

    lblAppTitle = NewLabel(this, "lblAppTitle", QRect(160, 20, 241, 16));
    // font() returns a copy of the dialog's font, so bold reaches this label alone; setFont above
    // has to run first for the title to share its face and size.
    QFont titleFont = font();
    titleFont.setBold(true);
    lblAppTitle->setFont(titleFont);
    lblVersion = NewLabel(this, "lblVersion", QRect(160, 44, 241, 14));
    lblCopyright = NewLabel(this, "lblCopyright", QRect(160, 66, 241, 14));
    lblCompany = NewLabel(this, "lblCompany", QRect(160, 88, 241, 14));

    mmo = new QPlainTextEdit(this);
    mmo->setObjectName(QStringLiteral("mmo"));
    mmo->setGeometry(160, 112, 241, 104);
    mmo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Disabled, the box takes neither typing nor focus.
    mmo->setEnabled(false);

    btnOK = new QPushButton(this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(326, 226, 75, 25);
    btnOK->setText(QStringLiteral("确定(&O)"));
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    // FormCreate writes through the label pointers, so it must follow their creation.
    Guarded(this, [this] { FormCreate(); });
}

void TAboutForm::FormCreate() {
    setWindowTitle(QStringLiteral("关于 Ostrel门锁接口"));
    lblAppTitle->setText(QStringLiteral("Ostrel门锁接口"));
    lblVersion->setText(QStringLiteral("版本 1.0.0.0"));
    lblCopyright->setText(QStringLiteral("版权所有 © 2026 Ostrel"));
    lblCompany->setText(QStringLiteral("Ostrel 酒店管理系统"));
}
