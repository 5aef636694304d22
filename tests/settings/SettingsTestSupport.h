#pragma once

#include "settings/IniFileUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "TempFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>

inline std::filesystem::path SettingsFixture(const std::string& name) {
    return std::filesystem::path(DOORLOCK_TEST_DATA) / "settings" / name;
}

// The names in a folder, to show that a failed or finished write leaves no temporary file behind.
inline std::set<std::string> FolderListing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Writing one key into the INI file at Path: "written", or the error's text.
inline std::string WriteOneKey(const std::string& path) {
    try {
        TIniFile(path).WriteString("S", "K", "2");
        return "written";
    } catch (const EIniWriteError& error) {
        return error.what();
    }
}

// Saving both settings objects over Option.ini at Path, the door-lock settings with a new hotel code: each
// outcome, with the field that a failed save leaves as it was.
inline std::string SaveBothSettings(const std::string& path) {
    std::string result;
    TSysOption sys(path);
    sys.LoadFromFile();
    try {
        sys.SaveToFile();
        result += "SysOption saved";
    } catch (const EIniWriteError& error) {
        result += std::string(error.what()) + "|" + sys.Password.Get();
    }
    TOption option(path);
    option.LoadFromFile();
    option.HotelId.Set("87654321");
    try {
        option.SaveToFile();
        result += "\nOption saved";
    } catch (const EIniWriteError& error) {
        result += "\n" + std::string(error.what()) + "|" + option.HotelId.Get();
    }
    return result;
}

// A folder of its own for each test of the INI layer, and the file named in it.
class IniFileTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name = "Option.ini") const {
        return (folder_.Path() / name).string();
    }
    std::string WithContent(const std::string& bytes) const {
        WriteFileBytes(PathOf(), bytes);
        return PathOf();
    }

    TTempFolder folder_;
};

// The same for the settings objects over Option.ini.
class OptionTest : public ::testing::Test {
protected:
    std::string IniPath() const { return (folder_.Path() / "Option.ini").string(); }
    std::string WithFixture(const std::string& name) const {
        std::filesystem::copy_file(SettingsFixture(name), IniPath(),
                                   std::filesystem::copy_options::overwrite_existing);
        return IniPath();
    }
    std::string Contents() const { return ReadFileBytes(IniPath()); }

    TTempFolder folder_;
};
