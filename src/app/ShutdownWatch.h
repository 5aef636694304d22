#pragma once

#include "host/ShutdownSignalUnit.h"

#include <functional>
#include <memory>
#include <QObject>

// Calls onSignal in the event loop of the calling thread each time the shutdown signal arrives (the pipe on
// Linux, the event on Windows, which a QSocketNotifier cannot watch); the watch ends when the object goes.
std::unique_ptr<QObject> WatchShutdownSignal(const TShutdownSignal& signal, std::function<void()> onSignal);
