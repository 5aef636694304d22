#include "gui/ApplicationUnit.h"

#include "forms/FormSupportUnit.h"
#include "gui/MainFormUnit.h"
#include "records/LogFileUnit.h"

#include <memory>
#include <QApplication>
#include <QEventLoop>

bool ReportStartupProblems(const std::vector<TStartupProblem>& Problems, bool WindowSeen, const TLog& Log) {
    bool endsAnyway = false;
    for (const TStartupProblem& problem : Problems) {
        endsAnyway = endsAnyway || problem.EndsRun;
    }
    const bool ends = endsAnyway || (!Problems.empty() && !WindowSeen);
    for (size_t i = 0; i < Problems.size(); ++i) {
        const TStartupProblem& problem = Problems[i];
        std::string line = problem.Text;
        if (ends && i + 1 == Problems.size()) {
            line += endsAnyway ? "，未打开读卡器，程序结束(退出码1)"
                               : "，没有窗口可以显示，未打开读卡器，程序结束(退出码1)";
        }
        Log.WriteAndReport(line);
        if (WindowSeen) {
            // The box's caption before the main window has set it.
            if (ApplicationTitle().isEmpty()) {
                SetApplicationTitle(QStringLiteral("Ostrel门锁接口"));
            }
            ShowErrorBox(nullptr, QString::fromStdString(problem.Box.empty() ? problem.Text : problem.Box));
        }
    }
    return !ends;
}

void RunMainWindow(QApplication& App, TDoorlockServer& Server, TSysOption& Settings,
                   const std::function<void()>& Created, const std::function<void()>& Closed) {
    InstallChineseTranslations(App);
    SteadyTextCursors();
    // The loop below ends when the main window closes, not when some other window happens to be the last.
    App.setQuitOnLastWindowClosed(false);
    const auto form = std::make_unique<TMainForm>(Server, Settings);
    if (Created) {
        Created();
    }
    if (!form->HasClosed()) {
        QEventLoop loop;
        QObject::connect(form.get(), &TMainForm::Closed, &loop, &QEventLoop::quit);
        form->show();
        loop.exec();
    }
    if (Closed) {
        Closed();
    }
}
