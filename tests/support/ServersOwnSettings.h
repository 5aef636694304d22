#pragma once

#include "settings/IniFileUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <string>

// The file holds every key at its default, byte for byte as the server's own first saves write it (the
// password's salt aside, which is drawn afresh), and the server reads it back as the defaults.
inline void ExpectTheServersOwnDefaults(const std::string& path) {
    const TTempFolder folder;
    const std::string written = (folder.Path() / "Option.ini").string();
    TSysOption sysOption(written);
    sysOption.SaveToFile();
    TIniFile(written).WriteInteger("SysOption", "LogKeepDays", 0);
    TOption(written).SaveToFile();
    const auto withoutSalt = [](const std::string& bytes) {
        const auto start = bytes.find("Password=pbkdf2-sha256$");
        return start == std::string::npos ? bytes
                                          : bytes.substr(0, start) + bytes.substr(bytes.find('\r', start));
    };
    const std::string made = ReadFileBytes(path);
    EXPECT_EQ(withoutSalt(made), withoutSalt(ReadFileBytes(written)));
    EXPECT_NE(made.find("\r\nPassword=pbkdf2-sha256$600000$"), std::string::npos) << made;
    EXPECT_NE(made.find("\r\nLogKeepDays=0\r\n[DoorlockOption]\r\n"), std::string::npos) << made;

    TSysOption loaded(path);
    loaded.LoadFromFile();
    TOption option(path);
    option.LoadFromFile();
    EXPECT_TRUE(loaded.CheckPassword("mivret"));
    EXPECT_EQ(loaded.DoorlockPortNo.Get(), 8886);
    EXPECT_EQ(loaded.ScanPortNo.Get(), 8881);
    EXPECT_FALSE(loaded.SaveDoorlockRecord.Get());
    EXPECT_FALSE(loaded.AllowedClientsInFile.Get());
    EXPECT_EQ(option.PortName.Get(), "COM1");
    EXPECT_EQ(option.HotelId.Get(), DefaultHotelId);
    EXPECT_TRUE(TIniFile(path).ReadsAsText());
}
