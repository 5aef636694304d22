#pragma once

#include <QDialog>

class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class TFairLock;
class TOption;
class TVendorLibraries;

// The options dialog of the RF card encoder: its serial port and the lock system's hotel code in the given
// options, saved to their file; the code can be read from the authorization card through scRFwt8 of the given
// libraries, holding the given encoder lock.
class TOptionForm : public QDialog {
    Q_OBJECT

public:
    TOptionForm(QWidget* owner, TVendorLibraries& libraries, TOption& options, TFairLock& encoderLock);

    QLabel* Label3 = nullptr;
    QComboBox* PortNameCmb = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* HotelIdEdit = nullptr;
    QPushButton* ReadAuthCardBtn = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;

    void FormCreate();
    void OKBtnClick();
    void CancelBtnClick();
    void ReadAuthCardBtnClick();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TVendorLibraries& libraries_;
    TOption& options_;
    TFairLock& encoderLock_;
};

// Shows the options dialog modally, without an owner, and frees it when it closes.
void ShowOptionForm(TVendorLibraries& libraries, TOption& options, TFairLock& encoderLock);
