#pragma once

#include "operations/RequestContextUnit.h"

#include <QDialog>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

// Drives the card encoder by hand through the driver of the context it is given, holding the context's
// encoder lock: its port, a guest card for a room written as an issue-card request would write it (with the
// context's settings, log and record store), and the card lying on it. Its times start from the context's
// clock.
class TDoorlockTestForm : public QDialog {
    Q_OBJECT

public:
    TDoorlockTestForm(QWidget* owner, const TRequestContext& context);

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

private:
    const TRequestContext context_;
};

// Shows the door-lock test dialog over context modally, without an owner, and frees it when it closes.
void ShowDoorlockTestForm(const TRequestContext& context);
