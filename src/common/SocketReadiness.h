#pragma once

#include "common/ResultUnit.h"

#include <chrono>

// Socket readiness, asked of the system without reading.
// True when the peer of the connected socket Handle has closed or reset the connection; never waits.
bool PeerHasClosed(int Handle);
enum class TSocketWait { Ready, TimedOut };
// Waits up to Timeout for bytes (or the connection's end) to read on the socket Handle or, with ForWriting,
// for room to write as well; the system's reason when it cannot wait.
TResult<TSocketWait> WaitForSocket(int Handle, bool ForWriting, std::chrono::milliseconds Timeout);
