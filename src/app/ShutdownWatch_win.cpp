/*
 * A Qt notifier on the signal's Windows event runs the callback and is itself the returned object.
 */
#include "app/ShutdownWatch.h"

#include <QWinEventNotifier>

std::unique_ptr<QObject> WatchShutdownSignal(const TShutdownSignal& signal, std::function<void()> onSignal) {
    auto notifier = std::make_unique<QWinEventNotifier>(signal.StopEvent());
    QObject::connect(notifier.get(), &QWinEventNotifier::activated, notifier.get(), std::move(onSignal));
    return notifier;
}
