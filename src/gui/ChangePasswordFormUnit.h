#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class TSysOption;

// Sets a new administrator password in the given settings and saves them; its caller has asked for the
// current one.
class TChangePasswordForm : public QDialog {
    Q_OBJECT

public:
    TChangePasswordForm(QWidget* owner, TSysOption& settings);

    QLabel* Image1 = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* edtPswd = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* edtConfirmPswd = nullptr;

    void btnOKClick();

private:
    TSysOption& settings_;
};

// Shows the change-password dialog modally over owner (the main window). Asks for no password itself.
void ChangeAdminPassword(QWidget* owner, TSysOption& settings);
