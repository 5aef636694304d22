#pragma once

#include <string>
#include <vector>

namespace rfsim {

// Sends control commands to a running simulator and prints its answers: the given words as one
// command, or else each line of standard input. Returns 0 when every answer was OK, 1 when one was
// not, 2 when the simulator cannot be reached.
int SendControlCommands(const std::string& socketPath, const std::vector<std::string>& words);

} // namespace rfsim
