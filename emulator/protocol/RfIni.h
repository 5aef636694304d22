#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rfwire {

// The few settings of scRFwt.ini. Section and key names ignore letter case; values are trimmed.
class IniFile {
public:
    static IniFile Parse(std::string_view text);
    // An unreadable or missing file reads as an empty one: every setting then has its default.
    static IniFile Load(const std::string& path);

    std::optional<std::string> Value(std::string_view section, std::string_view key) const;

private:
    std::map<std::string, std::string> values_; // "section\nkey", both in small letters
};

} // namespace rfwire
