/*
 * Gathers the process-wide settings, log, record manager, driver, encoder lock and clock into one
 * context, read anew on each call.
 */
#include "app/ProcessContextUnit.h"

#include "common/ClockUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "operations/EncoderLockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

TRequestContext ProcessContext() {
    return {CurrentSysOption(), TLog(LogFile), DoorlockRecordManager,
            CurrentDoorlock(),  EncoderLock(), Clock()};
}
