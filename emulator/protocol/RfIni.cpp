/*
 * Reads settings from text into a flat map and answers lookups in it. Parse goes line by line,
 * remembering the current section, and Value builds its lookup key with the same MakeKey that
 * stored the entry, so letter case and surrounding blanks do not matter on either side.
 */
#include "RfIni.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace rfwire {
namespace {

std::string_view Trim(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

// A newline cannot occur within a parsed line, so it keeps the two parts distinct: section "ab"
// with key "c" does not collide with "a" and "bc".
std::string MakeKey(std::string_view section, std::string_view key) {
    return Lower(Trim(section)) + '\n' + Lower(Trim(key));
}

} // namespace

IniFile IniFile::Parse(std::string_view text) {
    IniFile ini;
    std::string section;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // A header without its closing bracket clears the section, so the keys under it are
            // skipped instead of landing in the previous section.
            section =
                close == std::string_view::npos ? std::string{} : std::string(line.substr(1, close - 1));
            continue;
        }
        // The first equals sign splits the line, so a value may contain more of them: "a=b=c"
        // stores "b=c" under "a".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || section.empty()) {
            continue;
        }
        // The first occurrence of a key wins, as the Windows profile functions do.
        ini.values_.emplace(MakeKey(section, line.substr(0, equals)),
                            std::string(Trim(line.substr(equals + 1))));
    }
    return ini;
}

IniFile IniFile::Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    std::ostringstream text;
    text << file.rdbuf();
    return Parse(text.str());
}

std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
    const auto found = values_.find(MakeKey(section, key));
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace rfwire
