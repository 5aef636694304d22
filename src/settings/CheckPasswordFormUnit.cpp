/*
 * Asks for the administrator password in a modal dialog and reports whether it was accepted.
 * CheckAdminPassword runs the form and reads its dialog code: btnOKClick accepts only after
 * SysOption->CheckPassword agrees, while Cancel or closing the window rejects. SysOption must be
 * set before OK is clicked, as it is used without a null check.
 */
#include "settings/CheckPasswordFormUnit.h"

#include "common/TextUnit.h"
#include "forms/FormSupportUnit.h"
#include "forms/PicturesUnit.h"
#include "settings/SysOptionUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TCheckPasswordForm::TCheckPasswordForm(QWidget* Owner)
    : QDialog(Owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("CheckPasswordForm"));
    setWindowTitle(QStringLiteral("请输入管理员密码"));
    setFont(DialogFont());
    setBackgroundRole(QPalette::Button);
    // The controls below sit at fixed pixel positions without a layout, so the window must not
    // change size.
    setFixedSize(306, 140);

    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(120, 96, 73, 23);
    // Lets Enter in the password field act as a click on OK.
    btnOK->setDefault(true);
    ConnectHandler(btnOK, &QPushButton::clicked, this, &TCheckPasswordForm::btnOKClick);

    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(208, 96, 73, 23);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    Label1 = new QLabel(QStringLiteral("密码："), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(88, 40, 36, 12);

    edtPswd = new QLineEdit(this);
    edtPswd->setObjectName(QStringLiteral("edtPswd"));
    edtPswd->setGeometry(128, 36, 153, 20);
    SetPasswordEcho(edtPswd);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(28, 28, 32, 32);
    Image1->setPixmap(PasswordPicture(32));

    setTabOrder(edtPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();
}

void TCheckPasswordForm::btnOKClick() {
    const std::string text = TrimControls(edtPswd->text().toStdString());
    if (SysOption->CheckPassword(text)) {
        accept();
        return;
    }
    // The dialog stays open with the typed text kept, so the user can correct it or cancel.
    ShowMessageBox(this, QMessageBox::Critical, QStringLiteral("提示"), QStringLiteral("密码错误 ！"));
    edtPswd->setFocus();
}

bool CheckAdminPassword(QWidget* Owner) {
    TCheckPasswordForm form(Owner);
    return form.exec() == QDialog::Accepted;
}
