#include "gui/DoorlockTestFormUnit.h"

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "forms/FormSupportUnit.h"
#include "gui/EncoderRunUnit.h"
#include "operations/IssueCardRunUnit.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>

namespace {

// The time boxes' own format, whatever the process-wide separators are.
constexpr const char* TimeBoxFormat = "yyyy-mm-dd hh\":\"nn\":\"ss";

// Takes the bytes as UTF-8, as FromText below produces them, so Chinese text survives both ways.
QString ToText(const std::string& text) {
    return QString::fromStdString(text);
}

std::string FromText(const QString& text) {
    return text.toStdString();
}

} // namespace

TDoorlockTestForm::TDoorlockTestForm(QWidget* owner, const TRequestContext& context)
    : QDialog(owner, FixedDialogFlags()), context_(context) {
    setObjectName(QStringLiteral("DoorlockTestForm"));
    setWindowTitle(QStringLiteral("测试"));
    setFont(WindowFont());
    setFixedSize(599, 394);

    // The dialog has no default button.
    const auto newButton = [this](const char* objectName, const QString& caption, const QRect& geometry,
                                  void (TDoorlockTestForm::*handler)()) {
        QPushButton* button = NewButton(this, objectName, caption, geometry);
        ConnectHandler(button, &QPushButton::clicked, this, handler);
        return button;
    };

    OpenPortBtn = newButton("OpenPortBtn", QStringLiteral("打开串口"), QRect(144, 24, 75, 25),
                            &TDoorlockTestForm::OpenPortBtnClick);
    beepBtn = newButton("beepBtn", QStringLiteral("Beep"), QRect(280, 24, 75, 25),
                        &TDoorlockTestForm::beepBtnClick);
    ClosePortBtn = newButton("ClosePortBtn", QStringLiteral("关闭串口"), QRect(424, 24, 75, 25),
                             &TDoorlockTestForm::ClosePortBtnClick);
    Label2 = NewLabel(this, "Label2", QStringLiteral("楼号:"), QRect(104, 152, 27, 13));
    RoomBuildingCodeTxt = NewEdit(this, "RoomBuildingCodeTxt", QStringLiteral("00"), QRect(160, 152, 71, 21));
    Label3 = NewLabel(this, "Label3", QStringLiteral("楼层:"), QRect(248, 152, 27, 13));
    RoomFloorCodeTxt = NewEdit(this, "RoomFloorCodeTxt", QStringLiteral("01"), QRect(280, 152, 71, 21));
    Label4 = NewLabel(this, "Label4", QStringLiteral("房号:"), QRect(392, 152, 27, 13));
    RoomNoTxt = NewEdit(this, "RoomNoTxt", QStringLiteral("01"), QRect(424, 152, 71, 21));
    Label7 = NewLabel(this, "Label7", QStringLiteral("起始时间："), QRect(96, 200, 60, 13));
    CheckInDateTimeTxt = NewEdit(this, "CheckInDateTimeTxt", QString(), QRect(160, 200, 121, 21));
    Label8 = NewLabel(this, "Label8", QStringLiteral("到"), QRect(304, 200, 12, 13));
    CheckOutDateTimeTxt = NewEdit(this, "CheckOutDateTimeTxt", QString(), QRect(336, 200, 121, 21));
    WriteCardBtn = newButton("WriteCardBtn", QStringLiteral("写卡"), QRect(424, 248, 75, 25),
                             &TDoorlockTestForm::WriteCardBtnClick);

    IsCopyCheckBox = new QCheckBox(QStringLiteral("复制"), this);
    IsCopyCheckBox->setObjectName(QStringLiteral("IsCopyCheckBox"));
    IsCopyCheckBox->setGeometry(320, 256, 57, 17);
    IsCopyCheckBox->setChecked(false);

    Label1 = NewLabel(this, "Label1", QStringLiteral("卡号"), QRect(104, 312, 24, 13));
    CardNoTxt = NewEdit(this, "CardNoTxt", QString(), QRect(160, 304, 121, 21));
    ReadCardBtn = newButton("ReadCardBtn", QStringLiteral("读卡"), QRect(320, 304, 75, 25),
                            &TDoorlockTestForm::ReadCardBtnClick);
    EraseCardBtn = newButton("EraseCardBtn", QStringLiteral("销卡"), QRect(424, 304, 75, 25),
                             &TDoorlockTestForm::EraseCardBtnClick);

    QWidget* const tabOrder[] = {OpenPortBtn,      ClosePortBtn,        CardNoTxt,           RoomNoTxt,
                                 RoomFloorCodeTxt, RoomBuildingCodeTxt, ReadCardBtn,         WriteCardBtn,
                                 EraseCardBtn,     CheckInDateTimeTxt,  CheckOutDateTimeTxt, beepBtn,
                                 IsCopyCheckBox};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i) {
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    }
    OpenPortBtn->setFocus();

    Guarded(this, [this] { FormCreate(); });
}

void TDoorlockTestForm::FormCreate() {
    const TDateTime now = context_.Clock.Now();
    CheckInDateTimeTxt->setText(ToText(FormatDateTime(TimeBoxFormat, now - 1.0 / 24)));
    CheckOutDateTimeTxt->setText(ToText(FormatDateTime(TimeBoxFormat, now + 2)));
}

void TDoorlockTestForm::OpenPortBtnClick() {
    const TEncoderRun run(context_.EncoderLock);
    context_.Driver.OpenPort();
}

void TDoorlockTestForm::ClosePortBtnClick() {
    const TEncoderRun run(context_.EncoderLock);
    context_.Driver.ClosePort();
}

void TDoorlockTestForm::beepBtnClick() {
    const TEncoderRun run(context_.EncoderLock);
    context_.Driver.Beep();
}

void TDoorlockTestForm::EraseCardBtnClick() {
    const TEncoderRun run(context_.EncoderLock);
    context_.Driver.EraseCard();
}

void TDoorlockTestForm::ReadCardBtnClick() {
    int64_t cardNo = 0;
    {
        const TEncoderRun run(context_.EncoderLock);
        context_.Driver.ReadCard(cardNo);
    }
    CardNoTxt->setText(QString::number(cardNo));
}

void TDoorlockTestForm::WriteCardBtnClick() {
    // Everything is read before the encoder is touched, so a time that does not read stops here.
    TIssueCardValues values;
    values.BuildingCode = FromText(RoomBuildingCodeTxt->text());
    values.FloorCode = FromText(RoomFloorCodeTxt->text());
    values.RoomCode = FromText(RoomNoTxt->text());
    values.GuestName = "Test";
    values.CheckIn = StrToDateTime(FromText(CheckInDateTimeTxt->text()));
    values.CheckOut = StrToDateTime(FromText(CheckOutDateTimeTxt->text()));
    values.IsCopy = IsCopyCheckBox->isChecked();

    TIssueCardRun issued;
    int64_t cardNo = 0;
    {
        const TEncoderRun run(context_.EncoderLock);
        issued = RunIssueCard(context_, values, TIssueCardCaller::TestDialog, cardNo);
    }
    // As a request finishes: the card's writes durable once the encoder is free, then the outcome shown.
    issued.Writes.Finish();
    // The driver raised once the card was written: the operator reads its message in the error box.
    if (!issued.Result && issued.Result.Cause() == TIssueCardEnd::DriverRaised) {
        ShowErrorBox(this, QString::fromUtf8(issued.Result.Why()));
    }
}

// Swallows plain Esc alone; Esc with a modifier and other keys get QDialog's usual handling.
void TDoorlockTestForm::keyPressEvent(QKeyEvent* event) {
    // The dialog has no cancel button, so Esc does not close it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        return;
    }
    QDialog::keyPressEvent(event);
}

void ShowDoorlockTestForm(const TRequestContext& context) {
    TDoorlockTestForm form(nullptr, context);
    form.exec();
}

#include "moc_DoorlockTestFormUnit.cpp"
