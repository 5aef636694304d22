#pragma once

// The record store's cases as both engines run them: the engine a case runs on, and the fixture that gives
// each case an empty store of its own. DoorlockStoreTest.cpp holds the cases and Client.mdb's engine,
// PostgresStoreTest.cpp the server's (Linux's alone: the test starts the server itself).

#include "common/DateTimeUnit.h"
#include "LogReader.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"
#include "TempFolder.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

using TRows = std::vector<std::vector<std::optional<std::string>>>;

// Values as both engines give them back: times in the store's text form, Booleans as 1 and 0.
inline std::optional<std::string> Canonical(const std::optional<std::string>& value) {
    static const std::regex time(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?$)");
    if (!value) {
        return value;
    }
    if (std::regex_match(*value, time)) {
        return DateTimeToStoreText(StoreTextToDateTime(*value));
    }
    if (*value == "t" || *value == "f") {
        return std::string(*value == "t" ? "1" : "0");
    }
    return value;
}

// One engine with an empty store of its own for each test.
class TEngine {
public:
    virtual ~TEngine() = default;
    virtual std::string Name() const = 0;
    // A store over the empty database; not yet opened.
    virtual std::unique_ptr<TDoorlockRecordManager> MakeManager(TLog log) = 0;
    // A store whose database cannot be reached.
    virtual std::unique_ptr<TDoorlockRecordManager> MakeUnreachable(TLog log) = 0;
    // Statements on the store's database through a connection of the test's own.
    virtual TRows Query(const std::string& sql) = 0;
    void Exec(const std::string& sql) { Query(sql); }
};

// An engine by its name, which names the cases too.
struct TEngineKind {
    std::string Name;
    std::function<std::unique_ptr<TEngine>()> Make;
};

inline void PrintTo(const TEngineKind& engine, std::ostream* out) {
    *out << engine.Name;
}

inline std::string EngineName(const ::testing::TestParamInfo<TEngineKind>& engine) {
    return engine.param.Name;
}

inline const TDateTime Time1 = EncodeDateTime({2026, 12, 15, 14, 7, 59, 123});
inline const TDateTime Time2 = EncodeDateTime({2026, 12, 16, 9, 30, 0, 5});

class DoorlockStoreTest : public ::testing::TestWithParam<TEngineKind> {
protected:
    void SetUp() override { engine_ = GetParam().Make(); }

    std::unique_ptr<TDoorlockRecordManager> OpenedManager() {
        auto manager = engine_->MakeManager(TLog(&log_));
        manager->Open();
        return manager;
    }
    std::vector<std::string> Log() const { return ReadLogEntries(log_.FileName); }
    TRows Rooms() {
        TRows rows = engine_->Query("select RoomNo, LastCheckInTime from T_Room order by RoomNo");
        for (auto& row : rows) {
            for (auto& value : row) {
                value = Canonical(value);
            }
        }
        return rows;
    }
    bool IsPostgres() const { return GetParam().Name == "postgresql"; }

    TTempFolder folder_;
    TLogFile log_{folder_.Folder() + "test.LOG"};
    std::unique_ptr<TEngine> engine_;
};
