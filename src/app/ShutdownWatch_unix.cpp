#include "app/ShutdownWatch.h"

#include <QSocketNotifier>

std::unique_ptr<QObject> WatchShutdownSignal(const TShutdownSignal& Signal, std::function<void()> OnSignal) {
    auto notifier = std::make_unique<QSocketNotifier>(Signal.ReadFd(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), std::move(OnSignal));
    return notifier;
}
