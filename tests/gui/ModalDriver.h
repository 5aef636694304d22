#pragma once

#include <functional>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <utility>
#include <vector>

// What a message box showed.
struct TBoxSeen {
    QString Text;
    QString Caption;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QStringList Buttons;
};

// Answers the modal windows that the code under test opens, one step after the other, from a chain of
// zero-delay timers started before the code runs, so each nested modal loop keeps the chain going.
// A modal window that no step expects is recorded and rejected at once, and a deadline rejects whatever is
// still open: a broken form fails its test instead of hanging it.
class TModalDriver : public QObject {
public:
    struct TStep {
        const QMetaObject* Kind;
        std::function<void(QWidget*)> Act;
    };

    template <class TWindow> static TStep On(std::function<void(TWindow*)> act) {
        return {&TWindow::staticMetaObject,
                [act = std::move(act)](QWidget* w) { act(static_cast<TWindow*>(w)); }};
    }

    // Records the box's contents in Boxes and presses its OK button.
    TStep AnswerBox() {
        return On<QMessageBox>([this](QMessageBox* box) {
            TBoxSeen seen{box->text(), box->windowTitle(), box->icon(), {}};
            for (QAbstractButton* button : box->buttons()) {
                seen.Buttons.append(button->text());
            }
            Boxes.push_back(seen);
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
                ok->click();
            } else {
                box->reject();
            }
        });
    }

    explicit TModalDriver(std::vector<TStep> steps = {}, int deadlineMs = 20000)
        : steps_(std::move(steps)), deadlineMs_(deadlineMs) {
        clock_.start();
        QTimer::singleShot(0, this, [this] { Tick(); });
    }

    void Expect(std::vector<TStep> steps) {
        for (auto& step : steps) {
            steps_.push_back(std::move(step));
        }
    }

    bool AllStepsDone() const { return next_ == steps_.size(); }
    bool TimedOut() const { return timedOut_; }

    std::vector<TBoxSeen> Boxes;
    // Class names of the modal windows that came when no step expected them.
    QStringList Unexpected;

private:
    void Tick() {
        // The next tick is due before this one acts, so that it runs inside any modal loop the act opens.
        QTimer::singleShot(10, this, [this] { Tick(); });
        if (clock_.elapsed() > deadlineMs_) {
            timedOut_ = true;
            RejectAll();
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == lastHandled_) {
            return;
        }
        lastHandled_ = modal;
        if (next_ < steps_.size() && steps_[next_].Kind->cast(modal) != nullptr) {
            steps_[next_++].Act(modal);
            return;
        }
        Unexpected.append(QString::fromLatin1(modal->metaObject()->className()));
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        }
    }

    static void RejectAll() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) {
                dialog->reject();
            }
        }
    }

    std::vector<TStep> steps_;
    std::size_t next_ = 0;
    const int deadlineMs_;
    QElapsedTimer clock_;
    QPointer<QWidget> lastHandled_;
    bool timedOut_ = false;
};
