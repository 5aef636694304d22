#pragma once

#include "host/CommandLineUnit.h"

// --register-service: the service that runs this program with --service and the command line's folder, made
// absolute. --unregister-service: the service stopped and removed. Each says what it did or why not, and
// returns the program's exit code.
int RegisterDoorlockService(const TCommandLine& commandLine);
int UnregisterDoorlockService();
