#pragma once

#include "common/TextUnit.h"
#include "TempFolder.h"

#include <regex>
#include <string>
#include <vector>

// The entries of a log file without their time stamps; lines without a stamp continue the entry before.
inline std::vector<std::string> ReadLogEntries(const std::filesystem::path& path) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    const std::string text = GbkToUtf8(ReadFileBytes(path));
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        std::smatch match;
        if (std::regex_search(line, match, stamp)) {
            entries.push_back(match.suffix());
        } else if (!entries.empty()) {
            entries.back() += "\r\n" + line;
        } else {
            // Only a first line without a stamp gets here, having no entry to continue.
            entries.push_back(line);
        }
        // Steps over the CRLF; after a last line without one this passes the size and ends the
        // loop.
        start = end + 2;
    }
    return entries;
}

// Empties the log's file in place, for the next row of a table to read only its own entries; the log keeps
// it open and appends at the new end. Deleting it instead is not open to every system: Wine keeps the name
// of a file deleted while open until its last handle goes.
inline void EmptyLogFile(const std::filesystem::path& path) {
    if (std::filesystem::exists(path)) {
        std::filesystem::resize_file(path, 0);
    }
}
