// doorlock-records: who issued which card, for which room, when. Reads the record store that the server's
// Option.ini selects (Client.mdb or a PostgreSQL server) and the server's journal of writes not yet in it,
// read-only, while the server runs or not.

#include "common/TextUnit.h"
#include "PendingJournalUnit.h"
#include "RecordOutputUnit.h"
#include "RecordReaderUnit.h"
#include "RecordsReportUnit.h"
#include "settings/DoorlockDbOptionUnit.h"
#include "settings/IniFileUnit.h"
#include "ToolCommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* Tool = "doorlock-records";

constexpr const char* Usage =
    "Usage: doorlock-records [--folder DIR|--ini FILE] cards [FILTER]... [--csv|--json]\n"
    "  or:  doorlock-records [--folder DIR|--ini FILE] room R [--csv|--json]\n"
    "  or:  doorlock-records [--folder DIR|--ini FILE] summary [--from T] [--to T] [--csv|--json]\n"
    "Shows the cards the server issued and the rooms' start times, from the record store its\n"
    "Option.ini selects (Client.mdb, or the PostgreSQL database of [DoorlockDb] ConnectionString),\n"
    "together with the writes still waiting in the server's journal (RecordJournal.db), which are\n"
    "marked pending, and the writes the store refused, which the journal keeps and which are marked\n"
    "refused. Reads only: the server may run meanwhile and is never held up.\n"
    "\n"
    "Where the store is:\n"
    "  --folder DIR       the server's data folder: DIR/Option.ini, DIR/Client.mdb, DIR/RecordJournal.db\n"
    "  --ini FILE         the server's Option.ini; Client.mdb and RecordJournal.db beside it\n"
    "  (neither)          the folder that DOORLOCK_FOLDER names, else " DOORLOCK_STATE_FOLDER "\n"
    "                     where the package is installed; named on standard error\n"
    "\n"
    "Commands:\n"
    "  cards              issue records, newest first; FILTER is any of:\n"
    "    --room R         of room R: the building, floor and room codes joined, e.g. 000101\n"
    "    --from T         issued at T or later\n"
    "    --to T           issued at T or earlier (a date alone: to the end of that day)\n"
    "    --register ID    of the registration ID\n"
    "    --new, --copies  new cards only, or copies only\n"
    "    --failed         only the requests whose card was not written (card number 0)\n"
    "  room R             room R's start time (that of its last new card, which its copies get),\n"
    "                     and the cards issued with that start, with their check-out times\n"
    "  summary            cards per day of issue: new cards, copies, failures; --from and --to as above\n"
    "\n"
    "Output: an aligned table, or\n"
    "  --csv              CSV with a header line\n"
    "  --json             JSON lines, one object per line (room R: one object holding its cards)\n"
    "  --help             print this text\n"
    "  --version          print the version\n"
    "\n"
    "T is local time, \"yyyy-MM-dd hh:mm:ss\", \"yyyy-MM-dd hh:mm\" or \"yyyy-MM-dd\"; times are shown\n"
    "as \"yyyy-MM-dd hh:mm:ss\" in local time.\n"
    "\n"
    "Exit codes: 0 shown (also when nothing matches), 1 room R has no start time, 64 wrong command\n"
    "line, 65 not a database or not a record store, 66 the folder, Option.ini or Client.mdb is\n"
    "missing or cannot be opened, 69 the database server cannot be reached or the store cannot be\n"
    "read now, 74 the output cannot be written, 78 the ConnectionString in Option.ini does not read.\n";

// What Parse makes of the arguments and Run acts on. After a successful Parse exactly one of
// Folder and Ini is set.
struct TCommandLine {
    std::optional<std::string> Folder;
    std::optional<std::string> Ini;
    // Neither --folder nor --ini: Folder is the default one.
    bool DefaultFolder = false;
    // One of "cards", "room" and "summary" once Parse has succeeded; Room is filled for "room"
    // only.
    std::string Command;
    std::string Room;
    // For "summary" only its time bounds can be set, and for "room" nothing, as Parse refuses the
    // other options there.
    TCardFilter Filter;
    TOutputFormat Format = TOutputFormat::Table;
};

// Guards the std::stoi calls below, which would throw on text without digits and would accept a
// sign or leading blanks.
bool IsDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The bound of the moment of issue that T gives, as "yyyy-mm-dd hh:nn:ss": the start of the second, minute
// or day it names, or, for an upper bound, the start of the next one. nullopt when T does not read.
std::optional<std::string> TimeBound(const std::string& text, bool upper) {
    // The lengths of "yyyy-MM-dd", "yyyy-MM-dd hh:mm" and "yyyy-MM-dd hh:mm:ss". The length is
    // tested before any character, so the fixed positions used from here on are inside the text.
    const std::vector<size_t> lengths = {10, 16, 19};
    if (std::find(lengths.begin(), lengths.end(), text.size()) == lengths.end() || text[4] != '-' ||
        text[7] != '-') {
        return std::nullopt;
    }
    TDateTimeFields fields;
    // Reads the two digits at a position; to be called only after IsDigits has accepted them.
    const auto number = [&](size_t at) { return std::stoi(text.substr(at, 2)); };
    if (!IsDigits(text.substr(0, 4)) || !IsDigits(text.substr(5, 2)) || !IsDigits(text.substr(8, 2))) {
        return std::nullopt;
    }
    fields.Year = std::stoi(text.substr(0, 4));
    fields.Month = number(5);
    fields.Day = number(8);
    // The width of the named unit in days, added for an upper bound. A date alone steps a whole
    // day: --to 2024-05-31 becomes "2024-06-01 00:00:00", a bound that is itself excluded.
    double step = 1;
    if (text.size() >= 16) {
        if ((text[10] != ' ' && text[10] != 'T') || text[13] != ':' || !IsDigits(text.substr(11, 2)) ||
            !IsDigits(text.substr(14, 2))) {
            return std::nullopt;
        }
        fields.Hour = number(11);
        fields.Minute = number(14);
        // One minute: --to "2024-05-31 14:30" becomes "2024-05-31 14:31:00", so a card of 14:30:59
        // still counts.
        step = 1.0 / 1440;
    }
    // A text of 19 characters has passed the block above too, so the hour and minute are set and
    // only the step is replaced.
    if (text.size() == 19) {
        if (text[16] != ':' || !IsDigits(text.substr(17, 2))) {
            return std::nullopt;
        }
        fields.Second = number(17);
        step = 1.0 / 86400;
    }
    // Digits in the right places need not make a real time; a conversion error is answered like
    // any other text that does not read, and Parse reports it as a usage error.
    try {
        return FormatDateTime("yyyy-mm-dd hh:nn:ss", EncodeDateTime(fields) + (upper ? step : 0));
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

// A room number as the server joins it from a request's codes: printable text without blanks.
bool ReadsAsRoom(const std::string& room) {
    // The limit of 64 counts bytes, not characters. An empty result of the decoding counts as text
    // that does not read.
    if (room.empty() || room.size() > 64 || DecodeStrictUtf8(room).empty()) {
        return false;
    }
    // Refuses the blank, the control characters and DEL. The cast matters where char is signed:
    // the bytes of a multi-byte UTF-8 character would be negative there and pass for control
    // characters.
    return std::none_of(room.begin(), room.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

// Shared by --room and the operand of "room", so both are refused in the same words.
std::string BadRoom(const std::string& room) {
    return "room '" + EscapeForLog(room) +
           "' does not read as a room number (the building, floor and room codes joined, e.g. 000101)";
}

// Returns the exit code when the command line is wrong or asks only for help or the version.
std::optional<int> Parse(int argc, char** argv, TCommandLine& line) {
    // Operands are only collected in the loop and judged after it, so options may stand before or
    // after the command.
    std::vector<std::string> operands;
    // The options given that suit only some commands. The command may follow them, so whether they
    // fit is checked after the loop, and the first one is named in the error.
    std::vector<std::string> cardOptions;
    std::vector<std::string> timeOptions;
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the next argument as the option's value, whatever it looks like, and moves i past
        // it; false when the option is the last argument.
        const auto value = [&](std::string& into) -> bool {
            if (i + 1 == argc) {
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string text;
        // An empty argument and a lone "-" count as operands, as does everything after "--".
        if (endOfOptions || argument.size() < 2 || argument[0] != '-') {
            operands.push_back(argument);
        } else if (argument == "--") {
            endOfOptions = true;
        } else if (argument == "--help" || argument == "-h") {
            // Answers at once, so arguments after --help are not looked at.
            std::fputs(Usage, stdout);
            return 0;
        } else if (argument == "--version") {
            return PrintVersion(Tool);
        } else if (argument == "--folder" || argument == "--ini" || argument == "--room" ||
                   argument == "--from" || argument == "--to" || argument == "--register") {
            if (!value(text)) {
                return UsageError(Tool, MissingValue(argument));
            }
            if (argument == "--folder" || argument == "--ini") {
                // Any second one is refused, also the same option given twice, so that it is never
                // unclear which store is read.
                if (line.Folder || line.Ini) {
                    return UsageError(Tool, "one --folder or --ini only");
                }
                // An empty value, as a quoted unset shell variable gives, is refused as missing
                // and does not become an empty path.
                if (text.empty()) {
                    return UsageError(Tool, MissingValue(argument));
                }
                (argument == "--folder" ? line.Folder : line.Ini) = text;
            } else if (argument == "--room") {
                if (!ReadsAsRoom(text)) {
                    return UsageError(Tool, BadRoom(text));
                }
                line.Filter.RoomNo = text;
                cardOptions.push_back(argument);
            } else if (argument == "--register") {
                line.Filter.RegisterId = text;
                cardOptions.push_back(argument);
            } else {
                // Only --to asks for the upper bound. A repeated --from or --to replaces the
                // earlier one.
                const std::optional<std::string> bound = TimeBound(text, argument == "--to");
                if (!bound) {
                    return UsageError(Tool, argument + " '" + EscapeForLog(text) +
                                                "' does not read as a time: yyyy-MM-dd hh:mm:ss, yyyy-MM-dd "
                                                "hh:mm or yyyy-MM-dd");
                }
                (argument == "--from" ? line.Filter.From : line.Filter.Before) = bound;
                timeOptions.push_back(argument);
            }
        } else if (argument == "--new" || argument == "--copies") {
            const TCardKind kind = argument == "--new" ? TCardKind::New : TCardKind::Copies;
            // Repeating the same option is harmless; only the opposite one is an error. The
            // formats below follow the same rule.
            if (line.Filter.Kind != TCardKind::Any && line.Filter.Kind != kind) {
                return UsageError(Tool, "--new and --copies exclude each other");
            }
            line.Filter.Kind = kind;
            cardOptions.push_back(argument);
        } else if (argument == "--failed") {
            line.Filter.FailedOnly = true;
            cardOptions.push_back(argument);
        } else if (argument == "--csv" || argument == "--json") {
            const TOutputFormat format = argument == "--csv" ? TOutputFormat::Csv : TOutputFormat::Json;
            if (line.Format != TOutputFormat::Table && line.Format != format) {
                return UsageError(Tool, "--csv and --json exclude each other");
            }
            line.Format = format;
        } else {
            return UsageError(Tool, UnknownOption(argument));
        }
    }
    if (operands.empty()) {
        return UsageError(Tool, "missing command: cards, room R or summary");
    }
    line.Command = operands[0];
    // The number of operands including the command itself, and so also the index of the first one
    // too many: in "room 000101 x" it is 2, which names 'x'.
    size_t expected = 1;
    if (line.Command == "room") {
        if (operands.size() < 2) {
            return UsageError(Tool, "missing R: room R");
        }
        line.Room = operands[1];
        if (!ReadsAsRoom(line.Room)) {
            return UsageError(Tool, BadRoom(line.Room));
        }
        expected = 2;
    } else if (line.Command != "cards" && line.Command != "summary") {
        return UsageError(Tool,
                          "unknown command '" + EscapeForLog(line.Command) + "': cards, room R or summary");
    }
    if (operands.size() > expected) {
        return UsageError(Tool, "'" + EscapeForLog(operands[expected]) + "' is extra");
    }
    if (line.Command != "cards" && !cardOptions.empty()) {
        return UsageError(Tool, "option '" + cardOptions.front() + "' is for 'cards' only");
    }
    if (line.Command == "room" && !timeOptions.empty()) {
        return UsageError(Tool, "option '" + timeOptions.front() + "' is not for 'room'");
    }
    // The bounds are fixed-width text from the year down to the second, so comparing strings
    // compares times. Equal bounds are refused too, because Before is excluded: --from 2024-05-02
    // --to 2024-05-01 gives "2024-05-02 00:00:00" twice. The same day for both passes, as Before
    // is then a day later.
    if (line.Filter.From && line.Filter.Before && *line.Filter.From >= *line.Filter.Before) {
        return UsageError(Tool, "--from is after --to");
    }
    // Looked up last, so a mistake in the command line is reported ahead of a missing default. The
    // flag lets Run say which folder was picked.
    if (!line.Folder && !line.Ini) {
        const std::string folder = DefaultServerFolder();
        if (folder.empty()) {
            return UsageError(Tool,
                              "no store given: the server's data folder (--folder DIR) or its Option.ini "
                              "(--ini FILE); " +
                                  NoDefaultFolder());
        }
        line.Folder = folder;
        line.DefaultFolder = true;
    }
    return std::nullopt;
}

// Flushes standard output first, so that rows already written come before the message when both
// streams go to the same place.
int Fail(const std::string& what, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", Tool, what.c_str());
    return code;
}

// Finds the folder and Option.ini, opens the journal and the store they lead to, and writes what
// the command asks for. Returns the exit code; failures that are not an ERecordsError pass on to
// main.
int Run(const TCommandLine& line) {
    namespace fs = std::filesystem;
    // The overloads that take an error code do not throw on a file system error; such a path
    // simply fails the test.
    std::error_code error;
    fs::path folder;
    fs::path ini;
    if (line.Folder) {
        folder = *line.Folder;
        if (line.DefaultFolder) {
            SayDefaultFolder(Tool, folder.string());
        }
        if (!fs::is_directory(folder, error)) {
            return Fail(folder.string() +
                            (fs::exists(folder, error) ? " is not a folder" : " does not exist"),
                        ExitNoStore);
        }
        ini = folder / "Option.ini";
    } else {
        ini = *line.Ini;
        if (!fs::is_regular_file(ini, error)) {
            return Fail(ini.string() + (fs::exists(ini, error) ? " is not a file" : " does not exist"),
                        ExitNoStore);
        }
        // A bare "Option.ini" has no parent path; "." then stands for the current folder, where
        // the journal and Client.mdb are looked for.
        folder = ini.parent_path().empty() ? fs::path(".") : ini.parent_path();
    }
    // Without an Option.ini the server takes every default, and so does this: Client.mdb in the folder. One
    // that is there but cannot be read must not pass for that default, which may be another store.
    if (fs::exists(ini, error)) {
        // Opened only to learn whether it can be read, and closed at the end of this block before
        // the options are loaded.
        std::ifstream readable(ini, std::ios::binary);
        if (!readable) {
            return Fail("cannot read " + ini.string() + ": " + std::strerror(errno) +
                            " (it says which store the server uses)",
                        ExitNoStore);
        }
    }
    TDoorlockDbOption storeOption(ini.string());
    storeOption.LoadFromFile();
    // Explains a listing that may be empty. A missing key counts as off. "room" is left out, since
    // it asks for a start time first, and the note does not change the exit code.
    if (line.Command != "room" && fs::exists(ini, error) &&
        !TIniFile(ini.string()).ReadBool("DoorlockOption", "SaveDoorlockRecord", false)) {
        std::fprintf(stderr,
                     "%s: note: %s does not set SaveDoorlockRecord=1, so the server keeps no issue "
                     "records\n",
                     Tool, ini.string().c_str());
    }

    try {
        // The journal first: a write the server moves from it into the store meanwhile is then in the store's
        // later snapshot, never in neither.
        TPendingJournal journal = ReadPendingJournal((folder / "RecordJournal.db").string());
        // An empty ConnectionString selects Client.mdb, which is read as an SQLite database; any
        // other selects PostgreSQL.
        const std::unique_ptr<TRecordReader> store = storeOption.ConnectionString.empty()
                                                         ? OpenSqliteReader((folder / "Client.mdb").string())
                                                         : OpenPostgresReader(storeOption.ConnectionString);
        // The report works on the store by reference, so the store is declared before it and is
        // destroyed after it. The journal's contents are moved in and must not be used here
        // afterwards.
        TRecordsReport report(*store, std::move(journal));
        int code = 0;
        if (line.Command == "cards") {
            TCardWriter writer(line.Format, stdout);
            // Records go to the writer one at a time as the report yields them; Finish has to
            // follow the last one.
            report.ForEachCard(line.Filter, [&](const TCardRecord& record) { writer.Add(record); });
            writer.Finish();
        } else if (line.Command == "room") {
            // No start time is an answer and not a failure of the store: it is told on standard
            // error, nothing is written to standard output, and the exit code alone tells a
            // script.
            const std::optional<TRoomStart> start = report.Room(line.Room);
            if (!start) {
                std::fflush(stdout);
                std::fprintf(stderr, "%s: room %s has no start time in %s\n", Tool, line.Room.c_str(),
                             store->Where().c_str());
                code = ExitNotFound;
            } else {
                // The start time just found selects the cards, so those listed belong to the same
                // start that is shown.
                WriteRoom(line.Format, stdout, line.Room, *start,
                          report.CardsWithStart(line.Room, start->LastCheckInTime));
            }
        } else {
            WriteDays(line.Format, stdout, report.CountByDay(line.Filter));
        }
        // Output may still sit in the buffer, so a full disk can show only at this flush; ferror
        // catches a write that failed earlier. It comes before the return, so lost output outranks
        // the code set above.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            return Fail("cannot write the output", ExitOutput);
        }
        return code;
    } catch (const ERecordsError& failure) {
        return Fail(failure.what(), failure.ExitCode);
    }
}

} // namespace

// Parse returns a code when there is nothing left to run, be it 0 after --help or a usage error;
// only without one does Run start.
int main(int argc, char** argv) {
    TCommandLine line;
    if (const std::optional<int> code = Parse(argc, argv, line)) {
        return *code;
    }
    try {
        return Run(line);
    } catch (const std::exception& failure) {
        // The last resort for exceptions without an exit code of their own, so that the user gets
        // a message and not an abort.
        return Fail(failure.what(), ExitUnavailable);
    }
}
