// doorlock-client: sends one request of the door-lock protocol and prints the answer.

#include "ClientSystem.h"
#include "ToolCommandLine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns the command line into one request, sends it over TCP and maps the answer to an exit
// status. ParseArguments fills a TOptions, BuildRequest makes the XML text from it, Exchange sends
// that text with a closing zero byte and collects the answer up to its own zero byte, and
// ResultCodeOf picks out the code that main compares. One deadline, set at the start of Exchange,
// bounds the waits for connecting, sending and receiving together. Failures travel as exceptions:
// EUsage ends in status 64 before a connection is tried, ENoAnswer in status 2.
constexpr int ExitSuccess = 0;     // ResultCode 200
constexpr int ExitFailure = 1;     // ResultCode 500
constexpr int ExitNoAnswer = 2;    // refused, closed without an answer, or timed out
constexpr int ExitOtherAnswer = 3; // an answer without a result code this tool knows

constexpr const char* Tool = "doorlock-client";

// The defaults named here are written out by hand; the ones in force are the initial values of
// TOptions and the fallbacks in BuildRequest, so a change there needs the same change in this
// text.
const char* const Usage =
    R"(Usage: doorlock-client [--host H] [--port P] [--timeout SECONDS] COMMAND [OPTIONS]

Sends one request to the door-lock interface server and prints its answer.

Commands:
  read                 read the number of the card lying on the encoder (ReadCard)
  erase                erase the card lying on the encoder (EraseCard)
  issue [OPTIONS]      write a guest card (IssueCard), with these values:
      --register-id TEXT    registration identifier (default: empty)
      --building CODE       building code (default: 00)
      --floor CODE          floor code (default: 01)
      --room CODE           room code (default: 01)
      --guest NAME          guest name (default: Test)
      --check-in TIME       "yyyy-MM-dd hh:mm:ss" (default: an hour ago)
      --check-out TIME      "yyyy-MM-dd hh:mm:ss" (default: two days from now)
      --copy                a copy card for the room (default: a new card)
  --raw XML            send XML as it is, in place of a command

Connection:
  --host H             server name or address (default: 127.0.0.1)
  --port P             door-lock port (default: 8886)
  --timeout SECONDS    give up when no answer has come by then (default: 30)
  --help               print this text
  --version            print the version

Exit status: 0 for ResultCode 200, 1 for ResultCode 500, 2 when no answer came
(connection refused, closed without an answer, timeout), 3 for an answer with another
result code, 64 for a wrong command line.
)";

// A type of its own, so that main can tell a wrong command line (exit 64) from a failed exchange
// (exit 2).
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Filled by ParseArguments and only read afterwards. The initial values are the connection
// defaults; the defaults of the card values are in BuildRequest.
struct TOptions {
    std::string Host = "127.0.0.1";
    // Kept as text because getaddrinfo takes it that way; ParseArguments has checked the range of
    // a given one.
    std::string Port = "8886";
    double TimeoutSeconds = 30;
    std::string Command;
    // Optional rather than an empty string, so that --raw with an empty text still counts as given
    // and needs no command.
    std::optional<std::string> Raw;
    // Keys keep their dashes, as in "--room". Only options that were given are present, which lets
    // ParseArguments refuse them for other commands.
    std::map<std::string, std::string> Values; // issue values by option name
    bool IsCopy = false;
    bool Help = false;
    bool Version = false;
};

// The two times are listed as well, though ParseArguments takes them in an earlier branch that
// also checks their form.
const std::vector<std::string> IssueValueOptions = {"--register-id", "--building", "--floor",    "--room",
                                                    "--guest",       "--check-in", "--check-out"};

bool IsIssueValueOption(const std::string& name) {
    for (const std::string& option : IssueValueOptions) {
        if (option == name) {
            return true;
        }
    }
    return false;
}

// The caller makes sure that from + count lies within the text; no bounds are checked here.
bool IsDigits(const std::string& text, std::size_t from, std::size_t count) {
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                       text.begin() + static_cast<std::ptrdiff_t>(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Call it only after IsDigits has accepted the same range: std::stoi throws on text that does not
// start with a number.
int NumberAt(const std::string& text, std::size_t from, std::size_t count) {
    return std::stoi(text.substr(from, count));
}

// True for a real date and time written exactly as "yyyy-MM-dd hh:mm:ss", the server's date and time
// formats joined by one blank; the server would end a request with anything else without an answer.
bool IsDateTimeText(const std::string& text) {
    // The length is compared first, so the fixed positions read here and below exist in the text.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
        return false;
    }
    // These are the starts of year, month, day, hour, minute and second; only the year has four
    // digits. Signs and blanks are refused here, which std::stoi would let through.
    for (const std::size_t at : {0u, 5u, 8u, 11u, 14u, 17u}) {
        if (!IsDigits(text, at, at == 0 ? 4 : 2)) {
            return false;
        }
    }
    const int year = NumberAt(text, 0, 4);
    const int month = NumberAt(text, 5, 2);
    const int day = NumberAt(text, 8, 2);
    // The month must be known to be 1 to 12 before it indexes MonthDays below.
    if (year < 1 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    // The Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int MonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // For 2024-02-30 this gives 28 + 1 = 29, so day 30 is refused; for 2023-02-29 it gives 28, and
    // day 29 is refused.
    const int daysInMonth = MonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= daysInMonth && NumberAt(text, 11, 2) < 24 && NumberAt(text, 14, 2) < 60 &&
           NumberAt(text, 17, 2) < 60;
}

// Goes through the arguments once, so options may stand before or after the command, and a
// repeated option keeps its last value. Rules that involve several options are checked after the
// loop, when all are known. Throws EUsage at the first mistake.
TOptions ParseArguments(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the next argument and moves the loop's i past it. Whatever follows is the value,
        // even with a leading dash: "--guest --copy" names the guest "--copy" and asks for no copy
        // card.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw EUsage(MissingValue(argument));
            }
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            options.Help = true;
        } else if (argument == "--version") {
            options.Version = true;
        } else if (argument == "--host") {
            options.Host = value();
        } else if (argument == "--port") {
            options.Port = value();
            char* end = nullptr;
            const long port = std::strtol(options.Port.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so "88x" leaves end at the x and
            // is refused; the empty text needs its own test because there end is already at the
            // terminating zero.
            if (options.Port.empty() || *end != '\0' || port < 1 || port > 65535) {
                throw EUsage("--port takes a number from 1 to 65535, not \"" + options.Port + "\"");
            }
        } else if (argument == "--timeout") {
            const std::string text = value();
            char* end = nullptr;
            options.TimeoutSeconds = std::strtod(text.c_str(), &end);
            // strtod also reads "inf" and "nan", hence the finite test. The upper bound keeps the
            // conversion to clock ticks in Exchange far from overflow.
            if (text.empty() || *end != '\0' || !std::isfinite(options.TimeoutSeconds) ||
                options.TimeoutSeconds <= 0 || options.TimeoutSeconds > 86400) {
                throw EUsage("--timeout takes a number of seconds above 0, not \"" + text + "\"");
            }
        } else if (argument == "--raw") {
            options.Raw = value();
        } else if (argument == "--copy") {
            options.IsCopy = true;
        } else if (argument == "--check-in" || argument == "--check-out") {
            // This branch must stay ahead of the general one for issue values, which would store
            // the time unchecked.
            const std::string text = value();
            if (!IsDateTimeText(text)) {
                throw EUsage(argument + " takes a time as \"yyyy-MM-dd hh:mm:ss\", not \"" + text + "\"");
            }
            options.Values[argument] = text;
        } else if (IsIssueValueOption(argument)) {
            options.Values[argument] = value();
        } else if (argument.size() > 1 && argument[0] == '-') {
            // A lone "-" is not taken for an option; it becomes the command and is refused below
            // as unknown.
            throw EUsage(UnknownOption(argument));
        } else if (options.Command.empty()) {
            options.Command = argument;
        } else {
            throw EUsage("unexpected argument '" + argument + "'");
        }
    }
    // Help and version need no command, so the checks below are skipped; a mistake found inside
    // the loop has already thrown by now.
    if (options.Help || options.Version) {
        return options;
    }
    if (options.Raw && !options.Command.empty()) {
        throw EUsage("--raw takes the place of a command");
    }
    if (!options.Raw && options.Command != "read" && options.Command != "erase" &&
        options.Command != "issue") {
        throw EUsage(options.Command.empty() ? "no command given"
                                             : "unknown command '" + options.Command + "'");
    }
    // With --raw the command is empty, so card values beside it are refused here too.
    if (options.Command != "issue" && (!options.Values.empty() || options.IsCopy)) {
        throw EUsage("the card values belong to the issue command");
    }
    return options;
}

// Works character by character, so the ampersands it adds are not escaped again: "Tom & Ann"
// becomes "Tom &amp; Ann". Other bytes, those of multibyte characters included, pass unchanged.
std::string EscapeXml(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Local wall-clock time moved by whole hours and days, as "yyyy-MM-dd hh:mm:ss".
std::string LocalTimeText(int hours, int days) {
    const std::time_t now = std::time(nullptr);
    std::tm fields = LocalFields(now);
    fields.tm_hour += hours;
    fields.tm_mday += days;
    fields.tm_isdst = -1;
    const std::time_t moved = std::mktime(&fields);
    const std::tm movedFields = LocalFields(moved);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &movedFields);
    return text;
}

// The date before the first blank and the time after it, the two children a request gives them.
std::pair<std::string, std::string> SplitDateTime(const std::string& text) {
    // Times from the command line have passed IsDateTimeText and LocalTimeText writes the same
    // form, so the blank is at position 10.
    const std::size_t blank = text.find(' ');
    if (blank == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, blank), text.substr(blank + 1)};
}

// Only the value is escaped; the name goes in as it is and must be a valid element name.
std::string Element(const std::string& name, const std::string& value) {
    return "<" + name + ">" + EscapeXml(value) + "</" + name + ">";
}

// Returns the request without its closing zero byte, which Exchange adds. After the raw, read and
// erase cases only issue is left, because ParseArguments lets no other command through.
std::string BuildRequest(const TOptions& options) {
    if (options.Raw) {
        return *options.Raw;
    }
    if (options.Command == "read") {
        return R"(<DoorRequest type="ReadCard"/>)";
    }
    if (options.Command == "erase") {
        return R"(<DoorRequest type="EraseCard"/>)";
    }
    // Returns a copy, so the result does not depend on the temporary fallback strings passed in.
    // An option given as empty text counts as given and does not fall back.
    const auto valueOr = [&](const std::string& option, const std::string& fallback) {
        const auto found = options.Values.find(option);
        return found == options.Values.end() ? fallback : found->second;
    };
    const auto [checkInDate, checkInTime] = SplitDateTime(valueOr("--check-in", LocalTimeText(-1, 0)));
    const auto [checkOutDate, checkOutTime] = SplitDateTime(valueOr("--check-out", LocalTimeText(0, 2)));
    // The server reads the children by position: 0 is not read, 1 to 10 are the card's values.
    return R"(<DoorRequest type="IssueCard">)" + Element("RequestID", "") +
           Element("RegisterId", valueOr("--register-id", "")) +
           Element("BuildingCode", valueOr("--building", "00")) +
           Element("FloorCode", valueOr("--floor", "01")) + Element("RoomCode", valueOr("--room", "01")) +
           Element("GuestName", valueOr("--guest", "Test")) + Element("CheckInDate", checkInDate) +
           Element("CheckInTime", checkInTime) + Element("CheckOutDate", checkOutDate) +
           Element("CheckOutTime", checkOutTime) + Element("IsCopy", options.IsCopy ? "1" : "0") +
           "</DoorRequest>";
}

// Thrown when no complete answer was obtained, from the name lookup to the last read; main turns
// it into exit status 2.
class ENoAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using TClock = std::chrono::steady_clock;

// Waits for the socket until the deadline; false when it passed first.
bool WaitFor(const TClientSocket& socket, bool writable, TClock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0) {
            return false;
        }
        const TSocketStep ready =
            socket.Wait(writable, static_cast<int>(std::min<long long>(left, 1000 * 1000)));
        if (!ready.Error.empty()) {
            throw ENoAnswer("waiting on the connection failed: " + ready.Error);
        }
        if (ready.Count > 0) {
            return true;
        }
    }
}

std::unique_ptr<TClientSocket> Connect(const TOptions& options, TClock::time_point deadline) {
    std::string notFound;
    const std::vector<TSocketAddress> addresses = ResolveAddresses(options.Host, options.Port, notFound);
    if (!notFound.empty()) {
        throw ENoAnswer("cannot find host " + options.Host + ": " + notFound);
    }
    std::string reason = "no address";
    for (const TSocketAddress& address : addresses) {
        auto socket = std::make_unique<TClientSocket>(address);
        if (!socket->Valid()) {
            reason = socket->Error();
            continue;
        }
        const TSocketStep started = socket->Connect(address);
        if (started.Count > 0) {
            return socket;
        }
        if (!started.Retry) {
            reason = started.Error;
            continue;
        }
        if (!WaitFor(*socket, true, deadline)) {
            throw ENoAnswer("no connection within the time limit");
        }
        reason = socket->ConnectResult();
        if (reason.empty()) {
            return socket;
        }
    }
    throw ENoAnswer("cannot connect to " + options.Host + " port " + options.Port + ": " + reason);
}

// Sends the request and its zero byte; returns the answer's bytes before its zero byte.
std::string Exchange(const TOptions& options, const std::string& request) {
    const auto deadline = TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                              std::chrono::duration<double>(options.TimeoutSeconds));
    const std::unique_ptr<TClientSocket> socket = Connect(options, deadline);

    const std::string bytes = request + std::string(1, '\0');
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!WaitFor(*socket, true, deadline)) {
            throw ENoAnswer("the request could not be sent within the time limit");
        }
        const TSocketStep step = socket->Send(bytes.data() + sent, bytes.size() - sent);
        if (!step.Error.empty()) {
            throw ENoAnswer("sending the request failed: " + step.Error);
        }
        sent += step.Count;
    }

    std::string answer;
    char chunk[4096];
    for (;;) {
        if (!WaitFor(*socket, false, deadline)) {
            throw ENoAnswer("no answer within the time limit");
        }
        const TSocketStep step = socket->Receive(chunk, sizeof chunk);
        if (!step.Error.empty()) {
            throw ENoAnswer("the connection failed: " + step.Error);
        }
        if (step.Retry) {
            continue;
        }
        if (step.Count == 0) {
            throw ENoAnswer("the server closed the connection without an answer");
        }
        const std::string_view received(chunk, step.Count);
        const std::size_t zero = received.find('\0');
        answer.append(received.substr(0, zero));
        if (zero != std::string_view::npos) {
            return answer;
        }
    }
}

// A plain text search for the first such element, not an XML parse; the text between the tags is
// returned untrimmed. Empty when a tag is missing, which main treats like any unknown code.
std::string ResultCodeOf(const std::string& answer) {
    const std::string open = "<ResultCode>";
    const std::size_t start = answer.find(open);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = answer.find("</ResultCode>", start);
    if (end == std::string::npos) {
        return {};
    }
    // The opening tag has 12 characters. If it starts at 20 and the closing tag at 35, the code
    // starts at 32 and has 35 - 20 - 12 = 3 characters, as in "200".
    return answer.substr(start + open.size(), end - start - open.size());
}

} // namespace

int main(int argc, char** argv) {
    UseUtf8Console();
    TOptions options;
    try {
        options = ParseArguments(argc, argv);
    } catch (const EUsage& error) {
        return UsageError(Tool, error.what());
    }
    if (options.Help) {
        std::cout << Usage;
        return ExitSuccess;
    }
    if (options.Version) {
        return PrintVersion(Tool);
    }
    try {
        const std::string answer = Exchange(options, BuildRequest(options));
        std::cout << answer << std::endl;
        const std::string code = ResultCodeOf(answer);
        if (code == "200") {
            return ExitSuccess;
        }
        if (code == "500") {
            return ExitFailure;
        }
        std::cerr << "doorlock-client: the answer has no result code 200 or 500\n";
        return ExitOtherAnswer;
    } catch (const std::exception& error) {
        std::cerr << "doorlock-client: " << error.what() << "\n";
        return ExitNoAnswer;
    }
}
