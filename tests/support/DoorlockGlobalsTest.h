#pragma once

#include "DoorlockFakes.h"
#include "records/LogFileUnit.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <memory>

// Points the process-wide log and driver at a temporary log and a fake driver for one test. Members of a
// derived fixture (a listener and its connection threads) end before the globals are cleared.
class TDoorlockGlobalsTest : public ::testing::Test {
protected:
    TDoorlockGlobalsTest() : log_(std::make_unique<TLogFile>((folder_.Path() / "test.LOG").string())) {
        LogFile = log_.get();
        Doorlock = &doorlock_;
    }
    ~TDoorlockGlobalsTest() override {
        LogFile = nullptr;
        Doorlock = nullptr;
    }

    TTempFolder folder_;
    std::unique_ptr<TLogFile> log_;
    TFakeDoorlock doorlock_;
};
