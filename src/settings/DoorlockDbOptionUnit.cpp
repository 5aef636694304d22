/*
 * Reads the store's connection string when asked; a missing key leaves it empty.
 */
#include "settings/DoorlockDbOptionUnit.h"

#include "settings/IniFileUnit.h"

TDoorlockDbOption::TDoorlockDbOption(std::string fileName) : FileName(std::move(fileName)) {}

void TDoorlockDbOption::LoadFromFile() {
    ConnectionString = TIniFile(FileName).ReadString("DoorlockDb", "ConnectionString", "");
}
