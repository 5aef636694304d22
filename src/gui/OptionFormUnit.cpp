#include "gui/OptionFormUnit.h"

#include "common/TextUnit.h"
#include "encoder/VendorLibraryUnit.h"
#include "forms/FormSupportUnit.h"
#include "gui/EncoderRunUnit.h"
#include "settings/OptionUnit.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <stdexcept>
#include <string>

TOptionForm::TOptionForm(QWidget* owner, TVendorLibraries& libraries, TOption& options,
                         TFairLock& encoderLock)
    : QDialog(owner, FixedDialogFlags()), libraries_(libraries), options_(options),
      encoderLock_(encoderLock) {
    setObjectName(QStringLiteral("OptionForm"));
    setWindowTitle(QStringLiteral("第二代57卡智能门锁(Ver7.7)"));
    setFont(WindowFont());
    setFixedSize(389, 216);

    Label3 = NewLabel(this, "Label3", QStringLiteral("端    口："), QRect(44, 35, 48, 13));

    PortNameCmb = new QComboBox(this);
    PortNameCmb->setObjectName(QStringLiteral("PortNameCmb"));
    PortNameCmb->setGeometry(120, 31, 129, 21);
    PortNameCmb->setEditable(false);
    for (int port = 1; port <= 9; ++port) {
        PortNameCmb->addItem(QStringLiteral("COM%1").arg(port));
    }

    Label1 = NewLabel(this, "Label1", QStringLiteral("16位酒店代码："), QRect(20, 83, 84, 13));

    HotelIdEdit = NewEdit(this, "HotelIdEdit", QString(), QRect(120, 80, 129, 21));

    ReadAuthCardBtn = NewButton(this, "ReadAuthCardBtn", QStringLiteral("读授权卡"), QRect(256, 80, 75, 25));
    ConnectHandler(ReadAuthCardBtn, &QPushButton::clicked, this, &TOptionForm::ReadAuthCardBtnClick);

    Label2 = NewLabel(this, "Label2", QStringLiteral("如果不知道酒店代码可以通过读授权卡获取"),
                      QRect(118, 112, 228, 13));

    OKBtn = NewButton(this, "OKBtn", QStringLiteral("确定"), QRect(90, 156, 73, 23));
    OKBtn->setDefault(true);
    // The button's result closes the dialog after its handler, also when the handler failed.
    connect(OKBtn, &QPushButton::clicked, this, [this] {
        Guarded(this, [this] { OKBtnClick(); });
        accept();
    });

    CancelBtn = NewButton(this, "CancelBtn", QStringLiteral("取消"), QRect(202, 156, 73, 23));
    ConnectHandler(CancelBtn, &QPushButton::clicked, this, &TOptionForm::CancelBtnClick);

    setTabOrder(PortNameCmb, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, HotelIdEdit);
    setTabOrder(HotelIdEdit, ReadAuthCardBtn);
    PortNameCmb->setFocus();

    Guarded(this, [this] { FormCreate(); });
}

void TOptionForm::FormCreate() {
    HotelIdEdit->setText(QString::fromStdString(options_.HotelId.Get()));
    // No match leaves the list without a selection and the box without text.
    PortNameCmb->setCurrentIndex(
        PortNameCmb->findText(QString::fromStdString(options_.PortName.Get()), Qt::MatchFixedString));
}

void TOptionForm::OKBtnClick() {
    options_.HotelId.Set(HotelIdEdit->text().toStdString());
    options_.PortName.Set(PortNameCmb->currentIndex() >= 0 ? PortNameCmb->currentText().toStdString()
                                                           : std::string());
    options_.SaveToFile();
    ShowMessageBox(this, QMessageBox::Information, QStringLiteral("提示"),
                   QStringLiteral("请重新启动程序,以启用设置的参数！"));
}

void TOptionForm::CancelBtnClick() {
    reject();
}

void TOptionForm::ReadAuthCardBtnClick() {
    const int32_t index = PortNameCmb->currentIndex();
    std::string text;
    {
        const TEncoderRun run(encoderLock_);
        const TScRFwt8Functions* library = libraries_.ScRFwt8();
        if (library == nullptr) {
            // The loader has logged why.
            throw std::runtime_error("加载动态库" + libraries_.ScRFwt8FileName() + "失败");
        }
        // The library keeps the text only until its next call.
        if (const char* answer = library->ReadSysPasCard(index)) {
            text = GbkToUtf8(answer);
        }
    }
    HotelIdEdit->setText(QString::fromStdString(text));
    if (text.compare(0, 5, "Error") == 0) {
        ShowMessageBox(this, QMessageBox::NoIcon, ApplicationTitle(), QStringLiteral("错误的授权码"));
    }
}

void TOptionForm::keyPressEvent(QKeyEvent* event) {
    // Esc is the cancel button's key, so it runs the button's handler.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        CancelBtn->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ShowOptionForm(TVendorLibraries& libraries, TOption& options, TFairLock& encoderLock) {
    TOptionForm form(nullptr, libraries, options, encoderLock);
    form.exec();
}

#include "moc_OptionFormUnit.cpp"
