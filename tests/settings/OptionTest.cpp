/*
 * Checks how TSysOption and TOption load and save their fields through one shared Option.ini. Both
 * keep keys in the DoorlockOption section and TSysOption also fills SysOption, so the order of
 * saves decides the layout, and neither may disturb the other's keys. A typical test puts a
 * fixture or raw bytes at IniPath(), loads, changes fields, saves and compares the file.
 * SaveToFile writes key by key and turns a clear-text password still in the field into its hash.
 * Tests that need predictable bytes therefore set a ready-made hash first.
 */
#include "settings/IniFileUnit.h"
#include "settings/OptionUnit.h"
#include "settings/PasswordHashUnit.h"
#include "settings/SysOptionUnit.h"
#include "SettingsTestSupport.h"
#include "TempFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A stored password of low cost, for tests where the cost is not the point; it is the hash of "新密码".
const std::string CheapHash =
    "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw==$+trgVH6upqvD8j+kjVEAJIQoGLKsTqHx2JMx+nu4A6I=";

// Turns a named field of either object into text, so that ports, switches and strings fit one
// table. Switches come out as true or false, unlike the 1 and 0 written to the file.
std::string FieldText(const TSysOption& sys, const TOption& option, const std::string& field) {
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    if (field == "Password") {
        return sys.Password.Get();
    }
    if (field == "DoorlockPortNo") {
        return std::to_string(sys.DoorlockPortNo.Get());
    }
    if (field == "PolicePortNo") {
        return std::to_string(sys.PolicePortNo.Get());
    }
    if (field == "MemberPortNo") {
        return std::to_string(sys.MemberPortNo.Get());
    }
    if (field == "ScanPortNo") {
        return std::to_string(sys.ScanPortNo.Get());
    }
    if (field == "DelayMinutes") {
        return std::to_string(sys.DelayMinutes.Get());
    }
    if (field == "DelayMinutes2") {
        return std::to_string(sys.DelayMinutes2.Get());
    }
    if (field == "UseNativeDoorlockDb") {
        return flag(sys.UseNativeDoorlockDb.Get());
    }
    if (field == "SaveDoorlockRecord") {
        return flag(sys.SaveDoorlockRecord.Get());
    }
    if (field == "PortName") {
        return option.PortName.Get();
    }
    if (field == "HotelId") {
        return option.HotelId.Get();
    }
    if (field == "LockTypeName") {
        return option.LockTypeName.Get();
    }
    // A misspelled name yields a text that no case expects, so the comparison fails and shows the
    // name.
    return "unknown field " + field;
}

struct TLoadCase {
    const char* Fixture;
    const char* Field;
    std::string Expected;
};

// A port that is empty or no number falls back to 8886, but an empty string key is a real value,
// so hotel_empty.ini leaves HotelId empty instead of giving the default. In quoted.ini a matching
// pair is removed and the blanks inside it stay, while the mismatched quotes around IC are kept.
TEST_F(OptionTest, LoadReadsEachKeyByTheReadingRules) {
    const std::vector<TLoadCase> cases = {
        {"lower_case.ini", "DoorlockPortNo", "9000"},
        {"lower_case.ini", "PortName", "COM4"},
        {"lower_case.ini", "UseNativeDoorlockDb", "true"},
        {"port_hex.ini", "DoorlockPortNo", "9000"},
        {"port_letters.ini", "DoorlockPortNo", "8886"},
        {"port_empty.ini", "DoorlockPortNo", "8886"},
        {"switch_word.ini", "UseNativeDoorlockDb", "false"},
        {"switch_word.ini", "SaveDoorlockRecord", "false"},
        {"switch_two.ini", "UseNativeDoorlockDb", "true"},
        {"switch_two.ini", "SaveDoorlockRecord", "true"},
        {"hotel_empty.ini", "HotelId", ""},
        {"password_empty.ini", "Password", ""},
        {"quoted.ini", "DoorlockPortNo", "9001"},
        {"quoted.ini", "PortName", "COM3"},
        {"quoted.ini", "HotelId", " 1234 "},
        {"quoted.ini", "LockTypeName", "\"IC'"},
        {"gbk.ini", "HotelId", "酒店01"},
        {"gbk.ini", "LockTypeName", "门锁"},
        {"clear_password.ini", "Password", "Old Secret"},
        {"clear_password.ini", "PolicePortNo", "7000"},
        {"preserve.ini", "Password", CheapHash},
        {"preserve.ini", "HotelId", "12345678"},
        {"preserve.ini", "DelayMinutes", "15"},
    };
    for (const auto& c : cases) {
        TSysOption sys(WithFixture(c.Fixture));
        TOption option(IniPath());
        sys.LoadFromFile();
        option.LoadFromFile();
        EXPECT_EQ(FieldText(sys, option, c.Field), c.Expected) << c.Fixture << ": " << c.Field;
    }

    // HotelId is read under the 2047-byte limit, so the last 53 of the 2100 digits are lost.
    WriteFileBytes(IniPath(), "[DoorlockOption]\r\nHotelId=" + std::string(2100, '7') + "\r\n");
    TOption option(IniPath());
    option.LoadFromFile();
    EXPECT_EQ(option.HotelId.Get(), std::string(2047, '7'));

    // AllowedClients is the system's own key: a cut list would admit hosts nobody named.
    const std::string longList = std::string(2040, ' ') + "127.0.0.10";
    // The value is 8 + 2040 + 10 = 2058 bytes long and its second address starts after byte 2048,
    // so a cut at 2047 would drop that address entirely.
    WriteFileBytes(IniPath(), "[SysOption]\r\nAllowedClients=1.2.3.4," + longList + "\r\n");
    TSysOption sys(IniPath());
    sys.LoadFromFile();
    EXPECT_EQ(sys.AllowedClients.Get(), "1.2.3.4," + longList);
    EXPECT_EQ(sys.ReadProblem.Get(), "");
}

TEST_F(OptionTest, NoFileGivesEveryDefault) {
    TSysOption sys(IniPath());
    TOption option(IniPath());
    // Loading must replace whatever the fields held, not merely keep the initial values.
    sys.DoorlockPortNo.Set(1);
    sys.UseNativeDoorlockDb.Set(true);
    sys.Password.Set("x");
    option.HotelId.Set("x");
    sys.LoadFromFile();
    option.LoadFromFile();
    const std::vector<std::pair<const char*, std::string>> defaults = {
        {"Password", "mivret"},   {"DoorlockPortNo", "8886"},       {"PolicePortNo", "8885"},
        {"MemberPortNo", "8883"}, {"ScanPortNo", "8881"},           {"DelayMinutes", "0"},
        {"DelayMinutes2", "0"},   {"UseNativeDoorlockDb", "false"}, {"SaveDoorlockRecord", "false"},
        {"PortName", "COM1"},     {"HotelId", DefaultHotelId},      {"LockTypeName", "IC"},
    };
    for (const auto& [field, expected] : defaults) {
        EXPECT_EQ(FieldText(sys, option, field), expected) << field;
    }
    // While start-up has set no system settings (no test sets them), code that reads them gets these same
    // defaults.
    ASSERT_EQ(SysOption, nullptr);
    // The fallback applies only while the pointer is null, hence the assertion first; with an
    // object set, this loop would test that object's values instead.
    for (const auto& [field, expected] : defaults) {
        EXPECT_EQ(FieldText(CurrentSysOption(), option, field), expected) << "none set: " << field;
    }
    EXPECT_EQ(std::string(DefaultHotelId).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(std::string(DefaultHotelId).size(), 8u);
    EXPECT_EQ(option.GetPortNumber(), 1);
    // The default password is held in clear text and compared exactly: letter case and blanks
    // count.
    EXPECT_TRUE(sys.CheckPassword("mivret"));
    EXPECT_FALSE(sys.CheckPassword("Mivret"));
    EXPECT_FALSE(sys.CheckPassword(" mivret"));
    // Loading and checking a password must not create the file.
    EXPECT_FALSE(fs::exists(IniPath()));
}

// A key that is present but empty is not an absent one: it sets an empty password and does not
// bring back the default.
TEST_F(OptionTest, EmptyPasswordKeyMakesTheEmptyTextThePassword) {
    TSysOption sys(WithFixture("password_empty.ini"));
    sys.LoadFromFile();
    EXPECT_TRUE(sys.CheckPassword(""));
    EXPECT_FALSE(sys.CheckPassword("mivret"));
    EXPECT_FALSE(sys.CheckPassword(" "));
}

TEST_F(OptionTest, SaveIntoMissingFileWritesTheElevenLinesThenOptionAppendsItsKeys) {
    TSysOption sys(IniPath());
    sys.LoadFromFile();
    sys.SaveToFile();

    // Must be read after the save, because SaveToFile has just replaced the clear default in the
    // field by its hash, and the expected file contains that very string.
    const std::string hash = sys.Password.Get();
    // The base64 lengths fix the sizes: 22 characters with two pads are 16 bytes, and 43 with one
    // pad are 32, the length of a SHA-256 digest.
    EXPECT_TRUE(std::regex_match(
        hash, std::regex(R"(pbkdf2-sha256\$600000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=)")))
        << hash;
    const std::string elevenLines = "[SysOption]\r\n"
                                    "Password=" +
                                    hash +
                                    "\r\n"
                                    "DoorlockPortNo=8886\r\n"
                                    "PolicePortNo=8885\r\n"
                                    "MemberPortNo=8883\r\n"
                                    "ScanPortNo=8881\r\n"
                                    "[DoorlockOption]\r\n"
                                    "DelayMinutes=0\r\n"
                                    "DelayMinutes2=0\r\n"
                                    "UseNativeDoorlockDb=0\r\n"
                                    "SaveDoorlockRecord=0\r\n";
    EXPECT_EQ(Contents(), elevenLines);

    TSysOption reloaded(IniPath());
    reloaded.LoadFromFile();
    EXPECT_TRUE(reloaded.CheckPassword("mivret"));
    EXPECT_FALSE(reloaded.CheckPassword("mivre"));

    TOption option(IniPath());
    option.LoadFromFile();
    option.PortName.Set("COM3");
    option.HotelId.Set("12345678");
    option.SaveToFile();
    // DoorlockOption already exists and is the last section, so the three keys of TOption land at
    // the end of the file and the eleven lines before them stay the same.
    EXPECT_EQ(Contents(), elevenLines + "PortName=COM3\r\nHotelId=12345678\r\nLockTypeName=IC\r\n");
    EXPECT_EQ(FolderListing(folder_.Path()), std::set<std::string>{"Option.ini"});
}

// Sections keep the order in which they were first written. TSysOption finds DoorlockOption in
// place and adds its four keys after LockTypeName, while the missing SysOption goes to the end,
// the reverse of the layout when TSysOption saves first.
TEST_F(OptionTest, OptionSavedFirstKeepsItsSectionFirst) {
    TOption option(IniPath());
    option.LoadFromFile();
    option.SaveToFile();
    const std::string optionKeys =
        "[DoorlockOption]\r\nPortName=COM1\r\nHotelId=" + std::string(DefaultHotelId) +
        "\r\nLockTypeName=IC\r\n";
    EXPECT_EQ(Contents(), optionKeys);

    TSysOption sys(IniPath());
    sys.LoadFromFile();
    // A value that is already a hash is saved unchanged, which spares the costly hashing of the
    // default and gives known bytes.
    sys.Password.Set(CheapHash);
    sys.SaveToFile();
    EXPECT_EQ(Contents(),
              optionKeys +
                  "DelayMinutes=0\r\nDelayMinutes2=0\r\nUseNativeDoorlockDb=0\r\nSaveDoorlockRecord=0\r\n"
                  "[SysOption]\r\nPassword=" +
                  CheapHash +
                  "\r\nDoorlockPortNo=8886\r\nPolicePortNo=8885\r\nMemberPortNo=8883\r\nScanPortNo=8881\r\n");
}

// Each save is compared with a complete expected file, so a comment, a foreign section or a key of
// the other object that moves or changes fails the test.
TEST_F(OptionTest, SaveLeavesOtherSectionsCommentsAndTheOtherObjectsKeys) {
    TSysOption sys(WithFixture("preserve.ini"));
    sys.LoadFromFile();
    sys.SaveToFile();
    EXPECT_EQ(Contents(), ReadFileBytes(SettingsFixture("preserve_after_sys.ini")));
    // Saving must not hash a hash, nor replace one whose 1000 rounds are fewer than the 600000 of
    // a new one.
    EXPECT_EQ(sys.Password.Get(), CheapHash);
    EXPECT_TRUE(sys.CheckPassword("新密码"));

    TOption option(IniPath());
    option.LoadFromFile();
    option.SaveToFile();
    EXPECT_EQ(Contents(), ReadFileBytes(SettingsFixture("preserve_after_option.ini")));
}

// Both switches load as true and are rewritten as 1 where they stand; the delay keys follow them,
// and the missing SysOption section is added at the end.
TEST_F(OptionTest, SwitchesAreSavedAsOneOrZero) {
    TSysOption sys(WithFixture("switch_two.ini"));
    sys.LoadFromFile();
    sys.Password.Set(CheapHash);
    sys.SaveToFile();
    EXPECT_EQ(Contents(),
              "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nDelayMinutes=0\r\n"
              "DelayMinutes2=0\r\n[SysOption]\r\nPassword=" +
                  CheapHash +
                  "\r\nDoorlockPortNo=8886\r\nPolicePortNo=8885\r\nMemberPortNo=8883\r\nScanPortNo=8881\r\n");
}

// A clear-text password is compared exactly as it stands until it is changed. SetPassword then
// hashes the new one into the field only, and the file keeps the old text until SaveToFile.
TEST_F(OptionTest, ClearTextPasswordIsAcceptedThenReplacedByItsHash) {
    TSysOption sys(WithFixture("clear_password.ini"));
    sys.LoadFromFile();
    EXPECT_TRUE(sys.CheckPassword("Old Secret"));
    EXPECT_FALSE(sys.CheckPassword("old secret"));
    EXPECT_FALSE(sys.CheckPassword("Old Secret "));
    EXPECT_FALSE(sys.CheckPassword(""));

    sys.SetPassword("新密码");
    EXPECT_TRUE(IsPasswordHash(sys.Password.Get()));
    EXPECT_EQ(Contents(), ReadFileBytes(SettingsFixture("clear_password.ini")))
        << "SetPassword must not save";
    sys.SaveToFile();

    const std::string saved = Contents();
    EXPECT_NE(saved.find("\r\nPassword=" + sys.Password.Get() + "\r\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Old Secret"), std::string::npos) << saved;
    // Text passes to the file as GBK, so a leaked password would show up in these bytes; the next
    // check covers text written without conversion.
    EXPECT_EQ(saved.find("\xD0\xC2\xC3\xDC\xC2\xEB"), std::string::npos) << "new password in GBK clear text";
    EXPECT_EQ(saved.find("新密码"), std::string::npos) << "new password in UTF-8 clear text";
    EXPECT_NE(saved.find("\r\nPolicePortNo=7000\r\n"), std::string::npos) << saved;

    TSysOption reloaded(IniPath());
    reloaded.LoadFromFile();
    EXPECT_EQ(reloaded.PolicePortNo.Get(), 7000);
    EXPECT_TRUE(reloaded.CheckPassword("新密码"));
    EXPECT_FALSE(reloaded.CheckPassword("Old Secret"));
}

// A folder in the file's place and a missing parent folder stop root too, unlike permission bits,
// so the test needs no change of account. Loading from either path gives the defaults, and only
// saving raises the error.
TEST_F(OptionTest, PathThatCannotHoldTheFileFailsAtTheFirstKeyEvenForRoot) {
    fs::create_directory(folder_.Path() / "Option.ini");
    for (const std::string& path : {IniPath(), (folder_.Path() / "missing" / "Option.ini").string()}) {
        const std::string message = "Unable to write to " + path;
        TSysOption sys(path);
        sys.LoadFromFile();
        try {
            sys.SaveToFile();
            ADD_FAILURE() << "saved to " << path;
        } catch (const EIniWriteError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
        // A successful save would have put the hash into the field. After a failed one the clear
        // default is still there, so the field does not claim a hash that never reached the disk.
        EXPECT_EQ(sys.Password.Get(), "mivret") << "a failed save must leave the fields as they were";

        TOption option(path);
        option.PortName.Set("COM2");
        try {
            option.SaveToFile();
            ADD_FAILURE() << "saved to " << path;
        } catch (const EIniWriteError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
        EXPECT_EQ(option.PortName.Get(), "COM2");
    }
    EXPECT_TRUE(fs::is_empty(IniPath()));
    EXPECT_FALSE(fs::exists(folder_.Path() / "missing"));
}

// SaveToFile writes PortName, HotelId and LockTypeName in that order and does not roll back. The
// error at HotelId therefore leaves COM5 in the file, and LockTypeName is never reached.
TEST_F(OptionTest, FailurePartWayLeavesTheKeysBeforeItWritten) {
    TOption option(IniPath());
    option.PortName.Set("COM5");
    // A line break cannot be written within one key line, so HotelId fails after PortName was written.
    option.HotelId.Set("1234\r\n[SysOption]\r\nPassword=");
    option.LockTypeName.Set("RF");
    try {
        option.SaveToFile();
        ADD_FAILURE() << "a hotel code with a line break was saved";
    } catch (const EIniWriteError& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + IniPath());
    }
    EXPECT_EQ(Contents(), "[DoorlockOption]\r\nPortName=COM5\r\n");
    EXPECT_EQ(option.HotelId.Get(), "1234\r\n[SysOption]\r\nPassword=");
}

// The name must be COM in capitals and one digit from 1 to 9, with nothing around it; all other
// names give 0. COM10 is refused although it begins with COM1. The five-byte name ending in NUL
// shows that the full length counts, where a C string comparison would see COM1.
TEST(OptionPortTest, OnlyComOneToNineHaveANumber) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"COM1", 1},
        {"COM2", 2},
        {"COM3", 3},
        {"COM4", 4},
        {"COM5", 5},
        {"COM6", 6},
        {"COM7", 7},
        {"COM8", 8},
        {"COM9", 9},
        {"com1", 0},
        {"Com1", 0},
        {"COM10", 0},
        {"COM0", 0},
        {"", 0},
        {" COM1", 0},
        {"COM1 ", 0},
        {"COM", 0},
        {"/dev/ttyS0", 0},
        {std::string("COM1\0", 5), 0},
    };
    // The test neither loads nor saves, so the path need not exist.
    TOption option("/nonexistent/Option.ini");
    for (const auto& [name, number] : cases) {
        option.PortName.Set(name);
        EXPECT_EQ(option.GetPortNumber(), number) << "\"" << name << "\"";
    }
}

} // namespace
