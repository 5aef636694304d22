#pragma once

#include <cstddef>

// The sockets this process has open.
std::size_t OpenSocketCount();
