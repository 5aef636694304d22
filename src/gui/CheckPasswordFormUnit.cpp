#include "gui/CheckPasswordFormUnit.h"

#include "common/TextUnit.h"
#include "forms/FormSupportUnit.h"
#include "forms/PicturesUnit.h"
#include "settings/SysOptionUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TCheckPasswordForm::TCheckPasswordForm(QWidget* owner, const TSysOption& settings)
    : QDialog(owner, FixedDialogFlags()), settings_(settings) {
    setObjectName(QStringLiteral("CheckPasswordForm"));
    setWindowTitle(QStringLiteral("请输入管理员密码"));
    setFont(DialogFont());
    setBackgroundRole(QPalette::Button);
    setFixedSize(306, 140);

    btnOK = NewButton(this, "btnOK", QStringLiteral("确定"), QRect(120, 96, 73, 23));
    btnOK->setDefault(true);
    ConnectHandler(btnOK, &QPushButton::clicked, this, &TCheckPasswordForm::btnOKClick);

    btnCancel = NewButton(this, "btnCancel", QStringLiteral("取消"), QRect(208, 96, 73, 23));
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    Label1 = NewLabel(this, "Label1", QStringLiteral("密码："), QRect(88, 40, 36, 12));
    edtPswd = NewPasswordEdit(this, "edtPswd", QRect(128, 36, 153, 20));
    Image1 = NewLabel(this, "Image1", QRect(28, 28, 32, 32));
    Image1->setPixmap(PasswordPicture(32));

    setTabOrder(edtPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();
}

void TCheckPasswordForm::btnOKClick() {
    const std::string text = TrimControls(edtPswd->text().toStdString());
    if (settings_.CheckPassword(text)) {
        accept();
        return;
    }
    ShowMessageBox(this, QMessageBox::Critical, QStringLiteral("提示"), QStringLiteral("密码错误 ！"));
    edtPswd->setFocus();
}

bool CheckAdminPassword(QWidget* owner, const TSysOption& settings) {
    TCheckPasswordForm form(owner, settings);
    return form.exec() == QDialog::Accepted;
}

#include "moc_CheckPasswordFormUnit.cpp"
