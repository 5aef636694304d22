#pragma once

#include "common/ClockUnit.h"
#include "common/FairLockUnit.h"
#include "DoorlockFakes.h"
#include "host/DoorlockConnectionUnit.h"
#include "host/TcpServerUnit.h"
#include "operations/RequestContextUnit.h"
#include "records/LogFileUnit.h"
#include "settings/SysOptionUnit.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <memory>

// A request context over a test's own objects: a temporary log, default settings, a fake driver (Driver
// may point at another, or at none) and an encoder lock of the test's own. Members of a derived fixture
// (a listener and its connection threads) end before these.
class TDoorlockContextTest : public ::testing::Test {
protected:
    TDoorlockContextTest()
        : log_(std::make_unique<TLogFile>((folder_.Path() / "test.LOG").string())),
          sysOption_((folder_.Path() / "Option.ini").string()) {}

    // The context as the members stand now: each request made with it sees a driver set since.
    TRequestContext Context() {
        return {sysOption_,   TLog(log_.get()), nullptr, Driver != nullptr ? *Driver : noEncoder_,
                encoderLock_, Clock()};
    }
    // What a listener runs for each connection: the door-lock request path with Context().
    TTcpServer::TExecute ServeRequests() {
        return [this](TTcpConnection& connection) { ServeDoorlockConnection(Context(), connection); };
    }

    TTempFolder folder_;
    std::unique_ptr<TLogFile> log_;
    TSysOption sysOption_;
    TFairLock encoderLock_;
    TFakeDoorlock doorlock_;
    TBaseDoorlock* Driver = &doorlock_;

private:
    TBaseDoorlock noEncoder_;
};
