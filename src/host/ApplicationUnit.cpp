#include "host/ApplicationUnit.h"

#include "encoder/BaseDoorlockUnit.h"
#include "forms/FormSupportUnit.h"
#include "host/MainFormUnit.h"

#include <memory>
#include <QApplication>
#include <QEventLoop>

void RunMainWindow(QApplication& App, TBaseDoorlock* Driver, const TMainWindowStarted& Started) {
    Doorlock = Driver;
    InstallChineseTranslations(App);
    // The loop below ends when the main window closes, not when some other window happens to be the last.
    App.setQuitOnLastWindowClosed(false);
    const auto form = std::make_unique<TMainForm>();
    if (Started && !Started(form->ListenerError)) {
        return;
    }
    if (form->HasClosed()) {
        return;
    }
    QEventLoop loop;
    QObject::connect(form.get(), &TMainForm::Closed, &loop, &QEventLoop::quit);
    form->show();
    loop.exec();
}
