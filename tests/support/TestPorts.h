#pragma once

#include <cstdint>

// Ports for the servers that tests start. None comes from the system's range for outgoing connections,
// which may hand a port to any client while its server is down (restarted after a kill), and each is held
// by a lock file for the life of the process, so that tests running at once (ctest -j, two runs of this
// user) never get the same one; a bind check skips ports that another user or program holds.
// A port for a server under test: outside the system's range for outgoing connections, free now, and held
// for this process alone until it ends.
uint16_t FreeTcpPort();
