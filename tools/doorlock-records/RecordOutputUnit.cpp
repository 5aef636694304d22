/*
 * Formats issue records, a room's start and day counts as a table, CSV or JSON and writes them to
 * a C stream. TCardWriter sends CSV and JSON records straight out but collects table rows until
 * Finish, when WriteTable can size the columns. One UTF-8 decoder serves both JsonString, which
 * needs valid text, and DisplayWidth, which needs code points to tell wide characters. Headings
 * and values are matched by position, so each header and the function that fills its rows must
 * change together.
 */
#include "RecordOutputUnit.h"

#include "common/TextUnit.h"

#include <algorithm>

namespace {

// "yyyy-mm-dd hh:nn:ss.zzz" without its milliseconds; other text as it is.
std::string ShownTime(const std::string& storeTime) {
    // The full form has 23 characters, with the dot at index 19 after ten for the date, a space
    // and eight for the time. Anything of another shape is shown whole, not cut.
    return storeTime.size() == 23 && storeTime[19] == '.' ? storeTime.substr(0, 19) : storeTime;
}

std::string JsonTime(const std::string& storeTime) {
    return storeTime.empty() ? "null" : JsonString(ShownTime(storeTime));
}

// The length of the well-formed UTF-8 sequence at the start of text, 0 when there is none.
size_t Utf8SequenceLength(std::string_view text, uint32_t& codePoint) {
    // Plain char may be signed, so without the cast a byte such as 0xE4 could compare as negative
    // and miss its range.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // The text must not be empty; both callers loop while it has bytes left.
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    // 0xC0 and 0xC1 are left out, as they could only begin an overlong form of an ASCII character.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed; checking this first keeps the loop
    // below within bounds.
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. For E4 B8 AD the lead leaves 0x4, the next byte
        // makes 0x138 and the last 0x4E2D, a character of three bytes and two places.
        codePoint = (codePoint << 6) | (byte(i) & 0x3Fu);
    }
    // Rejects what the byte patterns alone let through: overlong forms (E0 80 80 gives 0, below
    // 0x800), values past the end of Unicode (F4 90 80 80 gives 0x110000) and surrogates (ED A0 80
    // gives 0xD800).
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Covers mainly East Asian scripts, full-width forms and a range of emoji. U+303F lies inside the
// CJK range but takes a single place.
bool IsWide(uint32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

// Joins the marks that apply, so a failed card still waiting in the journal reads "failed,
// pending"; a card with none gives an empty cell.
std::string Note(const TCardRecord& record) {
    std::string note = record.Failed() ? "failed" : "";
    if (record.Pending) {
        note += note.empty() ? "pending" : ", pending";
    }
    if (record.Refused) {
        note += note.empty() ? "refused" : ", refused";
    }
    return note;
}

const std::vector<std::string> CardHeadings = {"Issued",   "Room",      "Card",     "Type",  "Start",
                                               "Check-in", "Check-out", "Register", "Guest", "Note"};

// One cell for each of CardHeadings, in the same order. "Type" shows copy or new, while the
// numeric CardType appears in CSV and JSON only.
std::vector<std::string> CardCells(const TCardRecord& record) {
    return {ShownTime(record.OpratingTime),
            record.RoomNo,
            record.CardNo,
            record.IsCopy ? "copy" : "new",
            ShownTime(record.LastCheckInTime),
            ShownTime(record.CheckInTime),
            ShownTime(record.CheckOutTime),
            record.RegisterId,
            record.GuestName,
            Note(record)};
}

// The names follow the order in which CsvCard writes its fields.
const char* const CsvCardHeader = "OpratingTime,RoomNo,CardNo,IsCopy,LastCheckInTime,CheckInTime,"
                                  "CheckOutTime,RegisterId,GuestName,CardType,"
                                  "Pending,Refused\n";

// Flags are written as 1 or 0, and an unset CardType as an empty field.
std::string CsvCard(const TCardRecord& record) {
    return CsvField(ShownTime(record.OpratingTime)) + "," + CsvField(record.RoomNo) + "," +
           CsvField(record.CardNo) + "," + (record.IsCopy ? "1" : "0") + "," +
           CsvField(ShownTime(record.LastCheckInTime)) + "," + CsvField(ShownTime(record.CheckInTime)) + "," +
           CsvField(ShownTime(record.CheckOutTime)) + "," + CsvField(record.RegisterId) + "," +
           CsvField(record.GuestName) + "," + (record.CardType ? std::to_string(*record.CardType) : "") +
           "," + (record.Pending ? "1" : "0") + "," + (record.Refused ? "1" : "0") + "\n";
}

// No line end is added, because the object stands on a line of its own in TCardWriter but inside
// the Cards array in WriteRoom.
std::string JsonCard(const TCardRecord& record) {
    return "{\"OpratingTime\":" + JsonTime(record.OpratingTime) + ",\"RoomNo\":" + JsonString(record.RoomNo) +
           ",\"CardNo\":" + JsonString(record.CardNo) + ",\"IsCopy\":" + (record.IsCopy ? "true" : "false") +
           ",\"LastCheckInTime\":" + JsonTime(record.LastCheckInTime) +
           ",\"CheckInTime\":" + JsonTime(record.CheckInTime) +
           ",\"CheckOutTime\":" + JsonTime(record.CheckOutTime) +
           ",\"RegisterId\":" + JsonString(record.RegisterId) +
           ",\"GuestName\":" + JsonString(record.GuestName) +
           ",\"CardType\":" + (record.CardType ? std::to_string(*record.CardType) : "null") +
           ",\"Pending\":" + (record.Pending ? "true" : "false") +
           ",\"Refused\":" + (record.Refused ? "true" : "false") + "}";
}

// Writes by length, so a zero byte within a value does not cut the text short.
void Put(std::FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
}

} // namespace

std::string JsonString(std::string_view text) {
    std::string result = "\"";
    while (!text.empty()) {
        uint32_t codePoint = 0;
        const size_t length = Utf8SequenceLength(text, codePoint);
        if (length == 0) {
            // Drops a single byte and decodes again from the next, so a stray byte does not
            // swallow the good character after it.
            result += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        if (codePoint == '"' || codePoint == '\\') {
            result += '\\';
            result += static_cast<char>(codePoint);
        } else if (codePoint < 0x20 || codePoint == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(codePoint));
            result += escaped;
        } else {
            result.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return result + "\"";
}

// Inner quotes are doubled: say "hi" becomes "say ""hi""". Text without a special character passes
// unchanged, and an empty one gives an empty field.
std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string result = "\"";
    for (const char c : text) {
        result += c;
        if (c == '"') {
            result += '"';
        }
    }
    return result + "\"";
}

size_t DisplayWidth(std::string_view text) {
    size_t width = 0;
    while (!text.empty()) {
        uint32_t codePoint = 0;
        const size_t length = Utf8SequenceLength(text, codePoint);
        // A malformed byte counts as one place, and the step below is at least one byte, so the
        // loop ends on any input.
        width += length == 0 ? 1 : IsWide(codePoint) ? 2 : 1;
        text.remove_prefix(std::max<size_t>(length, 1));
    }
    return width;
}

void WriteTable(std::FILE* out, const std::vector<std::string>& headings,
                const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& rightAligned) {
    std::vector<std::vector<std::string>> lines{headings};
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        for (const std::string& cell : row) {
            // Cells are escaped before they are measured, so the widths match what is printed.
            cells.push_back(EscapeForLog(cell));
        }
        lines.push_back(std::move(cells));
    }
    std::vector<size_t> widths(headings.size(), 0);
    for (const auto& line : lines) {
        for (size_t column = 0; column < line.size() && column < widths.size(); ++column) {
            widths[column] = std::max(widths[column], DisplayWidth(line[column]));
        }
    }
    // A column empty in every row but its heading still shows, so the heading says what is missing.
    for (const auto& line : lines) {
        std::string text;
        // Spaces owed but not yet written. They go out just before the next cell that has text, so
        // a line has no trailing blanks. With left-aligned widths 4 and 6, "ab" leaves 2 and the
        // column gap adds 2, so "x" follows four spaces; the 5 owed after "x" are dropped.
        size_t pending = 0;
        for (size_t column = 0; column < line.size() && column < widths.size(); ++column) {
            const std::string& cell = line[column];
            // Cannot wrap below zero, as the width is the largest of the column's cells, this one
            // included.
            const size_t padding = widths[column] - DisplayWidth(cell);
            // Columns beyond the end of rightAligned are left-aligned, so an empty vector aligns
            // the whole table left.
            const bool right = column < rightAligned.size() && rightAligned[column];
            if (column > 0) {
                pending += 2;
            }
            if (right) {
                pending += padding;
            }
            if (!cell.empty()) {
                text.append(pending, ' ');
                pending = 0;
                text += cell;
            }
            if (!right) {
                pending += padding;
            }
        }
        Put(out, text + "\n");
    }
}

// The CSV header goes out at once, so a result without records still has its header line.
TCardWriter::TCardWriter(TOutputFormat format, std::FILE* out) : format_(format), out_(out) {
    if (format_ == TOutputFormat::Csv) {
        Put(out_, CsvCardHeader);
    }
}

void TCardWriter::Add(const TCardRecord& record) {
    switch (format_) {
    case TOutputFormat::Table:
        rows_.push_back(CardCells(record));
        break;
    case TOutputFormat::Csv:
        Put(out_, CsvCard(record));
        break;
    case TOutputFormat::Json:
        Put(out_, JsonCard(record) + "\n");
        break;
    }
}

// Has to be called for a table, whose rows are not printed before this; for CSV and JSON it does
// nothing.
void TCardWriter::Finish() {
    if (format_ != TOutputFormat::Table) {
        return;
    }
    if (rows_.empty()) {
        Put(out_, "No issue record matches.\n");
        return;
    }
    WriteTable(out_, CardHeadings, rows_);
}

// JSON gives one object on one line with the cards nested in it. CSV gives the card lines alone,
// without the room's start, so that the columns stay those of any card list.
void WriteRoom(TOutputFormat format, std::FILE* out, const std::string& roomNo, const TRoomStart& start,
               const std::vector<TCardRecord>& cards) {
    if (format == TOutputFormat::Json) {
        std::string line = "{\"RoomNo\":" + JsonString(roomNo) +
                           ",\"LastCheckInTime\":" + JsonTime(start.LastCheckInTime) +
                           ",\"Pending\":" + (start.Pending ? "true" : "false") +
                           ",\"Refused\":" + (start.Refused ? "true" : "false") + ",\"Cards\":[";
        for (size_t i = 0; i < cards.size(); ++i) {
            line += (i == 0 ? "" : ",") + JsonCard(cards[i]);
        }
        Put(out, line + "]}\n");
        return;
    }
    if (format == TOutputFormat::Csv) {
        TCardWriter writer(format, out);
        for (const TCardRecord& card : cards) {
            writer.Add(card);
        }
        return;
    }
    Put(out,
        "Room " + EscapeForLog(roomNo) + ": start " +
            (start.LastCheckInTime.empty() ? std::string("(empty)") : ShownTime(start.LastCheckInTime)) +
            (start.Pending ? " (pending: in the server's journal, not yet in the store)" : "") +
            (start.Refused ? " (refused by the store: kept in the server's journal, which gives it to the "
                             "room's copies)"
                           : "") +
            "\n");
    // Handled before a writer is made, since its Finish would print the more general message for
    // no rows.
    if (cards.empty()) {
        Put(out, "No issue record has this start.\n");
        return;
    }
    Put(out, "Cards issued with this start:\n");
    TCardWriter writer(format, out);
    for (const TCardRecord& card : cards) {
        writer.Add(card);
    }
    writer.Finish();
}

// The total row belongs to the table alone; in CSV or JSON a program could take it for another
// day. With no days, CSV still has its header and JSON has no lines.
void WriteDays(TOutputFormat format, std::FILE* out, const std::vector<TDayCounts>& days) {
    if (format == TOutputFormat::Csv) {
        Put(out, "Day,Cards,New,Copies,Failed,Pending\n");
        for (const TDayCounts& day : days) {
            Put(out, CsvField(day.Day) + "," + std::to_string(day.Cards) + "," + std::to_string(day.New) +
                         "," + std::to_string(day.Copies) + "," + std::to_string(day.Failed) + "," +
                         std::to_string(day.Pending) + "\n");
        }
        return;
    }
    if (format == TOutputFormat::Json) {
        for (const TDayCounts& day : days) {
            Put(out, "{\"Day\":" + JsonString(day.Day) + ",\"Cards\":" + std::to_string(day.Cards) +
                         ",\"New\":" + std::to_string(day.New) + ",\"Copies\":" + std::to_string(day.Copies) +
                         ",\"Failed\":" + std::to_string(day.Failed) +
                         ",\"Pending\":" + std::to_string(day.Pending) + "}\n");
        }
        return;
    }
    if (days.empty()) {
        Put(out, "No issue record in this period.\n");
        return;
    }
    std::vector<std::vector<std::string>> rows;
    TDayCounts total{"Total"};
    for (const TDayCounts& day : days) {
        rows.push_back({day.Day, std::to_string(day.Cards), std::to_string(day.New),
                        std::to_string(day.Copies), std::to_string(day.Failed), std::to_string(day.Pending)});
        total.Cards += day.Cards;
        total.New += day.New;
        total.Copies += day.Copies;
        total.Failed += day.Failed;
        total.Pending += day.Pending;
    }
    rows.push_back({total.Day, std::to_string(total.Cards), std::to_string(total.New),
                    std::to_string(total.Copies), std::to_string(total.Failed),
                    std::to_string(total.Pending)});
    // The day is text and stays left-aligned, while the counts are right-aligned so that their
    // digits line up.
    WriteTable(out, {"Day", "Cards", "New", "Copies", "Failed", "Pending"}, rows,
               {false, true, true, true, true, true});
}
