#include "gui/ApplicationUnit.h"

#include "forms/FormSupportUnit.h"
#include "gui/MainFormUnit.h"
#include "records/LogFileUnit.h"

#include <memory>
#include <QApplication>
#include <QEventLoop>

bool ReportStartupProblems(const std::vector<TStartupProblem>& problems, bool windowSeen, const TLog& log) {
    bool endsAnyway = false;
    for (const TStartupProblem& problem : problems) {
        endsAnyway = endsAnyway || problem.EndsRun;
    }
    const bool ends = endsAnyway || (!problems.empty() && !windowSeen);
    for (size_t i = 0; i < problems.size(); ++i) {
        const TStartupProblem& problem = problems[i];
        std::string line = problem.Text;
        if (ends && i + 1 == problems.size()) {
            line += endsAnyway ? "，未打开读卡器，程序结束(退出码1)"
                               : "，没有窗口可以显示，未打开读卡器，程序结束(退出码1)";
        }
        log.WriteAndReport(line);
        if (windowSeen) {
            // The box's caption before the main window has set it.
            if (ApplicationTitle().isEmpty()) {
                SetApplicationTitle(QStringLiteral("Ostrel门锁接口"));
            }
            ShowErrorBox(nullptr, QString::fromStdString(problem.Box.empty() ? problem.Text : problem.Box));
        }
    }
    return !ends;
}

void RunMainWindow(QApplication& app, TDoorlockServer& server, TSysOption& settings,
                   const std::function<void()>& created, const std::function<void()>& closed) {
    InstallChineseTranslations(app);
    SteadyTextCursors();
    // The loop below ends when the main window closes, not when some other window happens to be the last.
    app.setQuitOnLastWindowClosed(false);
    const auto form = std::make_unique<TMainForm>(server, settings);
    if (created) {
        created();
    }
    if (!form->HasClosed()) {
        QEventLoop loop;
        QObject::connect(form.get(), &TMainForm::Closed, &loop, &QEventLoop::quit);
        form->show();
        loop.exec();
    }
    if (closed) {
        closed();
    }
}
