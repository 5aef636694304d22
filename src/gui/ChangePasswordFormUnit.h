#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Sets a new administrator password; its caller has asked for the current one.
class TChangePasswordForm : public QDialog {
    Q_OBJECT

public:
    explicit TChangePasswordForm(QWidget* Owner);

    QLabel* Image1 = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* edtPswd = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* edtConfirmPswd = nullptr;

    void btnOKClick();
};

// Shows the change-password dialog modally over Owner (the main window). Asks for no password itself.
void ChangeAdminPassword(QWidget* Owner);
