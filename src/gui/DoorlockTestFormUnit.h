#pragma once

#include <QDialog>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

// Drives the card encoder by hand through the current driver Doorlock: its port, a guest card for a room
// written as an issue-card request would write it, and the card lying on it.
class TDoorlockTestForm : public QDialog {
    Q_OBJECT

public:
    explicit TDoorlockTestForm(QWidget* Owner);

    QPushButton* OpenPortBtn = nullptr;
    QPushButton* beepBtn = nullptr;
    QPushButton* ClosePortBtn = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* RoomBuildingCodeTxt = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* RoomFloorCodeTxt = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* RoomNoTxt = nullptr;
    QLabel* Label7 = nullptr;
    QLineEdit* CheckInDateTimeTxt = nullptr;
    QLabel* Label8 = nullptr;
    QLineEdit* CheckOutDateTimeTxt = nullptr;
    QPushButton* WriteCardBtn = nullptr;
    QCheckBox* IsCopyCheckBox = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* CardNoTxt = nullptr;
    QPushButton* ReadCardBtn = nullptr;
    QPushButton* EraseCardBtn = nullptr;

    void FormCreate();
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void EraseCardBtnClick();
    void ReadCardBtnClick();
    void WriteCardBtnClick();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// Shows the door-lock test dialog modally, without an owner, and frees it when it closes.
void ShowDoorlockTestForm();
