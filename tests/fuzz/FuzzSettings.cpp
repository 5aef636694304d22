// The settings-file reader and writer: any file reads without failing, and writing one key changes that
// key alone.

#include "FuzzSupport.h"
#include "settings/IniFileUnit.h"

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Plain range checks on the byte, so the answer does not depend on the locale and a char above 127
// is not a name character.
bool IsNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Section and key names that appear in the file, plus the program's own; only plain names, so that every
// one of them means one thing to the reader.
std::vector<std::pair<std::string, std::string>> Names(std::string_view file) {
    std::set<std::string> sections{"SysOption", "DoorlockOption"};
    std::set<std::string> keys{"DoorlockPortNo", "Password", "PortName", "HotelId", "DelayMinutes"};
    size_t start = 0;
    // Starts at 7 names and a line adds at most one, so the two sets hold 24 names at most
    // together and the pairs built below stay at 144 or fewer (12 by 12).
    while (start < file.size() && sections.size() + keys.size() < 24) {
        size_t end = file.find('\n', start);
        // A last line without a line end runs to the end of the file; start then lands past the
        // end and stops the loop.
        end = end == std::string_view::npos ? file.size() : end;
        std::string_view line = file.substr(start, end - start);
        start = end + 1;
        const size_t from = line.find_first_not_of(" \t");
        if (from == std::string_view::npos) {
            continue;
        }
        line.remove_prefix(from);
        const bool section = line[0] == '[';
        std::string name;
        // The name ends at the first other character: "Port Name=1" gives "Port", "[A]" gives
        // section "A", and "=x" gives nothing.
        for (size_t i = section ? 1 : 0; i < line.size() && IsNameCharacter(line[i]); ++i) {
            name += line[i];
        }
        if (!name.empty()) {
            (section ? sections : keys).insert(name);
        }
    }
    // Every section is paired with every key, also where the file has no such key. The built-in
    // names give at least 10 pairs, so the modulo by names.size() below never divides by zero.
    std::vector<std::pair<std::string, std::string>> names;
    for (const std::string& section : sections) {
        for (const std::string& key : keys) {
            names.emplace_back(section, key);
        }
    }
    return names;
}

// Names() keeps "password" and "Password" as two entries. This tells that they may be the same
// key, so a changed spelling variant is not held against the writer.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TFuzzFolder folder;
    // Byte 0 picks the key, byte 1 makes the value and the rest is the file.
    if (size < 2) {
        return 0;
    }
    const std::string path = folder.File("Option.ini");
    const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);
    // The stream is a temporary, so the file is flushed and closed before anything reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;

    const auto names = Names(file);
    std::vector<std::string> before;
    {
        const TIniFile ini(path);
        for (const auto& [section, key] : names) {
            before.push_back(ini.ReadString(section, key, "<absent>"));
            // The number is dropped; the call only runs the conversion over whatever text stands
            // there.
            ini.ReadInteger(section, key, -1);
        }
    }
    const size_t chosen = data[0] % names.size();
    // A second byte of 7 gives "v7 x": a value with an inner blank that cannot be mistaken for
    // "<absent>".
    const std::string value = "v" + std::to_string(data[1]) + " x";
    TIniFile writer(path);
    try {
        writer.WriteString(names[chosen].first, names[chosen].second, value);
    } catch (const EIniWriteError&) {
        // A refused write ends this input without checking the file.
        return 0;
    }

    const TIniFile after(path);
    FuzzCheck(after.ReadString(names[chosen].first, names[chosen].second, "<absent>") == value,
              "the written key does not read back");
    for (size_t i = 0; i < names.size(); ++i) {
        const bool sameKey = SameIgnoringCase(names[i].first, names[chosen].first) &&
                             SameIgnoringCase(names[i].second, names[chosen].second);
        if (!sameKey) {
            FuzzCheck(after.ReadString(names[i].first, names[i].second, "<absent>") == before[i],
                      "writing one key changed another");
        }
    }
    return 0;
}
