#include "gui/ChangePasswordFormUnit.h"

#include "common/TextUnit.h"
#include "forms/FormSupportUnit.h"
#include "forms/PicturesUnit.h"
#include "settings/SysOptionUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TChangePasswordForm::TChangePasswordForm(QWidget* owner, TSysOption& settings)
    : QDialog(owner, FixedDialogFlags()), settings_(settings) {
    setObjectName(QStringLiteral("ChangePasswordForm"));
    setWindowTitle(QStringLiteral("更改管理员密码"));
    setFont(DialogFont());
    setBackgroundRole(QPalette::Button);
    setFixedSize(346, 163);

    Image1 = NewLabel(this, "Image1", QRect(28, 24, 48, 48));
    Image1->setPixmap(PasswordPicture(48));

    btnOK = NewButton(this, "btnOK", QStringLiteral("确定"), QRect(154, 116, 73, 23));
    btnOK->setDefault(true);
    ConnectHandler(btnOK, &QPushButton::clicked, this, &TChangePasswordForm::btnOKClick);

    btnCancel = NewButton(this, "btnCancel", QStringLiteral("取消"), QRect(242, 116, 73, 23));
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    Label1 = NewLabel(this, "Label1", QStringLiteral("新密码："), QRect(124, 32, 48, 12));
    edtPswd = NewPasswordEdit(this, "edtPswd", QRect(176, 28, 137, 20));
    Label2 = NewLabel(this, "Label2", QStringLiteral("新密码确认："), QRect(100, 68, 72, 12));
    edtConfirmPswd = NewPasswordEdit(this, "edtConfirmPswd", QRect(176, 64, 137, 20));

    setTabOrder(edtPswd, edtConfirmPswd);
    setTabOrder(edtConfirmPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();
}

void TChangePasswordForm::btnOKClick() {
    const std::string password = TrimControls(edtPswd->text().toStdString());
    const std::string confirmation = TrimControls(edtConfirmPswd->text().toStdString());
    if (password != confirmation) {
        ShowMessageBox(this, QMessageBox::Critical, QStringLiteral("提示"),
                       QStringLiteral("您两次输入的密码不一致，请重新输入！"));
        return;
    }
    settings_.SetPassword(password);
    settings_.SaveToFile();
    ShowMessageBox(this, QMessageBox::Information, QStringLiteral("提示"),
                   QStringLiteral("管理员密码更改成功！"));
    accept();
}

void ChangeAdminPassword(QWidget* owner, TSysOption& settings) {
    TChangePasswordForm form(owner, settings);
    form.exec();
}

#include "moc_ChangePasswordFormUnit.cpp"
