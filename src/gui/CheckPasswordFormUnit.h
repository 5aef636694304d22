#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Asks for the administrator password.
class TCheckPasswordForm : public QDialog {
    Q_OBJECT

public:
    explicit TCheckPasswordForm(QWidget* Owner);

    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* edtPswd = nullptr;
    QLabel* Image1 = nullptr;

    void btnOKClick();
};

// Asks for the administrator password in a modal dialog over Owner (the main window); true only when the
// dialog closed with OK, that is, when the password was given.
bool CheckAdminPassword(QWidget* Owner);
