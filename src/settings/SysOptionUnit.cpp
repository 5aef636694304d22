/*
 * Loads settings from two sections of one file into fields shared between threads, and writes most
 * of them back. Loading replaces every field, with a default where the key gives no value; saving
 * makes sure that the password goes out as a hash.
 */
#include "settings/SysOptionUnit.h"

#include "settings/IniFileUnit.h"
#include "settings/PasswordHashUnit.h"

#include <algorithm>

TSysOption* SysOption = nullptr;

const TSysOption& CurrentSysOption() {
    static const TSysOption defaults{std::string()};
    return SysOption != nullptr ? *SysOption : defaults;
}

namespace {

constexpr const char* SysSection = "SysOption";
constexpr const char* DoorlockSection = "DoorlockOption";

} // namespace

TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

void TSysOption::LoadFromFile() {
    const TIniFile ini(FileName);
    // The defaults here repeat the field initialisers in the class; keep them equal, or
    // CurrentSysOption() would differ from a file without keys.
    Password.Set(ini.ReadString(SysSection, "Password", "mivret"));
    DoorlockPortNo.Set(ini.ReadInteger(SysSection, "DoorlockPortNo", 8886));
    PolicePortNo.Set(ini.ReadInteger(SysSection, "PolicePortNo", 8885));
    MemberPortNo.Set(ini.ReadInteger(SysSection, "MemberPortNo", 8883));
    ScanPortNo.Set(ini.ReadInteger(SysSection, "ScanPortNo", 8881));
    DelayMinutes.Set(ini.ReadInteger(DoorlockSection, "DelayMinutes", 0));
    DelayMinutes2.Set(ini.ReadInteger(DoorlockSection, "DelayMinutes2", 0));
    UseNativeDoorlockDb.Set(ini.ReadBool(DoorlockSection, "UseNativeDoorlockDb", false));
    SaveDoorlockRecord.Set(ini.ReadBool(DoorlockSection, "SaveDoorlockRecord", false));
    AllowedClients.Set(ini.ReadString(SysSection, "AllowedClients", "", IniWholeValue));
    AllowedClientsInFile.Set(ini.KeyAnywhere("AllowedClients"));
    // A negative count such as -5 becomes 0.
    LogKeepDays.Set(std::max(ini.ReadInteger(SysSection, "LogKeepDays", 0), 0));
    // Asks about the same load that served the reads above.
    const TOutcome read = ini.Readable();
    ReadProblem.Set(read ? std::string() : read.Why());
}

void TSysOption::SaveToFile() {
    TIniFile ini(FileName);
    std::string password = Password.Get();
    // A value already hashed is written as it is, since hashing it again would lock the password
    // out.
    if (!IsPasswordHash(password)) {
        password = HashPassword(password);
    }
    ini.WriteString(SysSection, "Password", password);
    // Only once the hash is in the file, so that a failed save leaves the field as it was.
    Password.Set(password);
    // Each write replaces the file on its own, so if one throws, the keys before it are already
    // stored.
    ini.WriteInteger(SysSection, "DoorlockPortNo", DoorlockPortNo.Get());
    ini.WriteInteger(SysSection, "PolicePortNo", PolicePortNo.Get());
    ini.WriteInteger(SysSection, "MemberPortNo", MemberPortNo.Get());
    ini.WriteInteger(SysSection, "ScanPortNo", ScanPortNo.Get());
    ini.WriteInteger(DoorlockSection, "DelayMinutes", DelayMinutes.Get());
    ini.WriteInteger(DoorlockSection, "DelayMinutes2", DelayMinutes2.Get());
    ini.WriteBool(DoorlockSection, "UseNativeDoorlockDb", UseNativeDoorlockDb.Get());
    ini.WriteBool(DoorlockSection, "SaveDoorlockRecord", SaveDoorlockRecord.Get());
}

bool TSysOption::CheckPassword(std::string_view Text) const {
    return VerifyPassword(Password.Get(), Text);
}

void TSysOption::SetPassword(std::string_view Text) {
    // Changes the field only; SaveToFile puts it in the file.
    Password.Set(HashPassword(Text));
}
