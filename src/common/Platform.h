#pragma once

// The platform's facilities, one header each; a unit includes the ones it uses. Their error numbers are
// errno values: on Windows the one nearest to the system's error code.
#include "common/BootClock.h"
#include "common/Com.h"
#include "common/ErrorText.h"
#include "common/ExclusiveLock.h"
#include "common/FileAccess.h"
#include "common/FileIdentity.h"
#include "common/OpenFileLimit.h"
#include "common/ProcessEnvironment.h"
#include "common/ProgramFolders.h"
#include "common/ServiceManager.h"
#include "common/SocketReadiness.h"
#include "common/SpaceReserve.h"
#include "common/StreamSocket.h"
#include "common/ThreadName.h"
#include "common/WakeSignal.h"
#include "common/WatchedFile.h"
