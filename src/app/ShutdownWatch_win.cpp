#include "app/ShutdownWatch.h"

#include <QWinEventNotifier>

std::unique_ptr<QObject> WatchShutdownSignal(const TShutdownSignal& Signal, std::function<void()> OnSignal) {
    auto notifier = std::make_unique<QWinEventNotifier>(Signal.StopEvent());
    QObject::connect(notifier.get(), &QWinEventNotifier::activated, notifier.get(), std::move(OnSignal));
    return notifier;
}
