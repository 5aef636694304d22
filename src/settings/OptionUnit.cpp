/*
 * Moves three door-lock settings between the settings file and the shared fields of TOption, and
 * maps the port's name to a number. A key absent from the file loads as its default.
 */
#include "settings/OptionUnit.h"

#include "settings/IniFileUnit.h"

#include <array>

TOption* Option = nullptr;

namespace {

constexpr const char* DoorlockSection = "DoorlockOption";

} // namespace

TOption::TOption(std::string fileName) : FileName(std::move(fileName)) {}

void TOption::LoadFromFile() {
    const TIniFile ini(FileName);
    PortName.Set(ini.ReadString(DoorlockSection, "PortName", "COM1"));
    HotelId.Set(ini.ReadString(DoorlockSection, "HotelId", DefaultHotelId));
    LockTypeName.Set(ini.ReadString(DoorlockSection, "LockTypeName", "IC"));
}

void TOption::SaveToFile() const {
    // Each WriteString rewrites the file by itself, so a throw leaves the earlier keys saved.
    TIniFile ini(FileName);
    ini.WriteString(DoorlockSection, "PortName", PortName.Get());
    ini.WriteString(DoorlockSection, "HotelId", HotelId.Get());
    ini.WriteString(DoorlockSection, "LockTypeName", LockTypeName.Get());
}

int32_t TOption::GetPortNumber() const {
    static constexpr std::array<const char*, 9> Names = {"COM1", "COM2", "COM3", "COM4", "COM5",
                                                         "COM6", "COM7", "COM8", "COM9"};
    // Read once, so the loop compares one value even while another thread assigns the field.
    // "com1" and "COM10" give 0.
    const std::string name = PortName.Get();
    for (size_t i = 0; i < Names.size(); ++i) {
        if (name == Names[i]) {
            return static_cast<int32_t>(i + 1);
        }
    }
    return 0;
}
