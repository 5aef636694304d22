#pragma once

#include "operations/RequestContextUnit.h"

// The context over the process-wide objects start-up has set, as they stand now: the server's requests and
// the windows' card runs are given it. Its driver is the base class while none is set.
TRequestContext ProcessContext();
