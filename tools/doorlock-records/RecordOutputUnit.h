#pragma once

// How doorlock-records writes what it found: an aligned table for people, CSV or JSON lines for programs.
// Times are local time "yyyy-MM-dd hh:mm:ss"; an empty time is an empty cell, an empty CSV field and null.

#include "RecordReaderUnit.h"
#include "RecordsReportUnit.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

enum class TOutputFormat { Table, Csv, Json };

// The issue records, one at a time, in the order given. A table waits for the last row to size its columns;
// CSV and JSON lines go out as they come, so a long history never sits in memory.
class TCardWriter {
public:
    TCardWriter(TOutputFormat format, std::FILE* out);

    void Add(const TCardRecord& record);
    // Ends the output: the table, or nothing more.
    void Finish();

private:
    const TOutputFormat format_;
    std::FILE* const out_;
    std::vector<std::vector<std::string>> rows_;
};

// A table of cells under their headings, each column as wide as its widest cell on a terminal (a Chinese
// character takes two places); control characters in a cell are shown escaped.
void WriteTable(std::FILE* out, const std::vector<std::string>& headings,
                const std::vector<std::vector<std::string>>& rows,
                const std::vector<bool>& rightAligned = {});

void WriteRoom(TOutputFormat format, std::FILE* out, const std::string& roomNo, const TRoomStart& start,
               const std::vector<TCardRecord>& cards);
void WriteDays(TOutputFormat format, std::FILE* out, const std::vector<TDayCounts>& days);

// The text as one JSON string literal: quotes, backslashes and control characters escaped, and a byte that
// is not part of well-formed UTF-8 replaced by U+FFFD, so that every line is valid JSON.
std::string JsonString(std::string_view text);
// The text as one CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break.
std::string CsvField(std::string_view text);
// Places the text takes on a terminal.
size_t DisplayWidth(std::string_view text);
