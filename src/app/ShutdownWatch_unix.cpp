/*
 * A Qt notifier on the signal's read descriptor runs the callback; destroying the returned
 * notifier ends the connection too.
 */
#include "app/ShutdownWatch.h"

#include <QSocketNotifier>

std::unique_ptr<QObject> WatchShutdownSignal(const TShutdownSignal& signal, std::function<void()> onSignal) {
    auto notifier = std::make_unique<QSocketNotifier>(signal.ReadFd(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), std::move(onSignal));
    return notifier;
}
