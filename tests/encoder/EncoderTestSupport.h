#pragma once

#include "common/SharedLibrary.h"
#include "encoder/ScRF75DoorlockUnit.h"
#include "encoder/VendorLibraryUnit.h"
#include "FakeVendor.h"
#include "LogReader.h"
#include "records/LogFileUnit.h"
#include "settings/OptionUnit.h"
#include "TempFolder.h"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <string>

// The fake library BaseName ("scRFwt7") in Folder, by the platform's file name (libscRFwt7.so, scRFwt7.dll).
inline std::string FakeLibraryPath(const std::string& Folder, const char* BaseName) {
    return Folder + "/" + SharedLibraryFileName(BaseName);
}

// The fake scRFwt7 and scRFwt8, loaded once for the whole run.
inline const TFakeVendor& FakeVendor() {
    static const TFakeVendor fake(FakeLibraryPath(FAKE_VENDOR_DIR, "scRFwt7"));
    return fake;
}

// The fake libraries with a log and settings of the test's own, which a derived fixture's driver is given;
// each test starts from a reset fake.
class EncoderTest : public ::testing::Test {
protected:
    EncoderTest()
        : log_(std::make_unique<TLogFile>((folder_.Path() / "test.LOG").string())),
          option_(std::make_unique<TOption>((folder_.Path() / "Option.ini").string())) {
        option_->PortName.Set("COM1");
        option_->HotelId.Set("12345678");
    }
    void SetUp() override { FakeVendor().Reset(); }

    // The entries written since the last ForgetLog.
    std::vector<std::string> LogEntries() const {
        std::vector<std::string> entries = ReadLogEntries(log_->FileName);
        entries.erase(entries.begin(), entries.begin() + std::min(forgotten_, entries.size()));
        return entries;
    }
    // The next row of a table starts from an empty log; gives the number of entries in the file. The file
    // stays: one held open for appending is not deleted on Windows before it is closed.
    std::size_t ForgetLog() {
        forgotten_ = ReadLogEntries(log_->FileName).size();
        return forgotten_;
    }

    TTempFolder folder_;
    std::unique_ptr<TLogFile> log_;
    std::unique_ptr<TOption> option_;
    TVendorLibraries libraries_{FAKE_VENDOR_DIR, TLog(log_.get())};

private:
    std::size_t forgotten_ = 0;
};

// The driver with its Beep observed: how often it sounded and how many log entries the file held at that
// moment.
class TObservedDoorlock : public TScRF75Doorlock {
public:
    TObservedDoorlock(TVendorLibraries& libraries, const TOption& options, TLogFile& log)
        : TScRF75Doorlock(libraries, options, TLog(&log)), logFile_(log.FileName) {}

    void Beep() override {
        ++Beeps;
        LogEntriesAtBeep = ReadLogEntries(logFile_).size();
        TScRF75Doorlock::Beep();
    }

    int Beeps = 0;
    size_t LogEntriesAtBeep = 0;

private:
    const std::string logFile_;
};
