#include "gui/AboutFormUnit.h"

#include "forms/FormSupportUnit.h"
#include "forms/PicturesUnit.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent, FixedDialogFlags()) {
    setObjectName(QStringLiteral("AboutForm"));
    setFont(DialogFont());
    setFixedSize(413, 262);

    Image1 = NewLabel(this, "Image1", QRect(12, 12, 132, 238));
    // Drawn at exactly the label's size, 132 × 238, so it is neither cropped nor padded.
    Image1->setPixmap(AboutPicture(132, 238));

    lblAppTitle = NewLabel(this, "lblAppTitle", QRect(160, 20, 241, 16));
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
    // Disabled, the box takes neither focus nor typing.
    mmo->setEnabled(false);

    btnOK = NewButton(this, "btnOK", QStringLiteral("确定(&O)"), QRect(326, 226, 75, 25));
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    // Last, because FormCreate writes to the labels made above.
    Guarded(this, [this] { FormCreate(); });
}

void TAboutForm::FormCreate() {
    setWindowTitle(QStringLiteral("关于 Ostrel门锁接口"));
    lblAppTitle->setText(QStringLiteral("Ostrel门锁接口"));
    lblVersion->setText(QStringLiteral("版本 1.0.0.0"));
    lblCopyright->setText(QStringLiteral("版权所有 © 2026 Ostrel"));
    lblCompany->setText(QStringLiteral("Ostrel 酒店管理系统"));
}

#include "moc_AboutFormUnit.cpp"
