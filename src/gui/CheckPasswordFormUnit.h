#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class TSysOption;

// Asks for the administrator password, checked against the given settings.
class TCheckPasswordForm : public QDialog {
    Q_OBJECT

public:
    TCheckPasswordForm(QWidget* owner, const TSysOption& settings);

    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* edtPswd = nullptr;
    QLabel* Image1 = nullptr;

    void btnOKClick();

private:
    const TSysOption& settings_;
};

// Asks for the administrator password of settings in a modal dialog over owner (the main window); true only
// when the dialog closed with OK, that is, when the password was given.
bool CheckAdminPassword(QWidget* owner, const TSysOption& settings);
