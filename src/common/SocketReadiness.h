#pragma once

#include "common/ResultUnit.h"

#include <chrono>

// Socket readiness, asked of the system without reading.
// True when the peer of the connected socket handle has closed or reset the connection; never waits.
bool PeerHasClosed(int handle);
enum class TSocketWait { Ready, TimedOut };
// Waits up to timeout for bytes (or the connection's end) to read on the socket handle or, with forWriting,
// for room to write as well; the system's reason when it cannot wait.
TResult<TSocketWait> WaitForSocket(int handle, bool forWriting, std::chrono::milliseconds timeout);
