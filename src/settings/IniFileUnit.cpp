/*
 * Splits the bytes of a settings file into lines, finds a key among them, and either returns its
 * value or builds the whole new content around a rewritten key line. The free functions work on
 * GBK bytes in memory; the class adds file access, a cached copy and conversion from and to UTF-8.
 * Value reads go through Content(), which loads the file on first use, and then FindValue. Writes
 * run WithKey inside the ReplaceFileContent callback. Both rely on FindKey, so a write changes the
 * very line that a read takes, and a successful write becomes the cached copy.
 */
#include "settings/IniFileUnit.h"

#include "common/Platform.h"
#include "common/TextUnit.h"
#include "settings/IniIntegerUnit.h"

#include <utility>
#include <vector>

EIniWriteError::EIniWriteError(const std::string& fileName)
    : std::runtime_error("Unable to write to " + fileName) {}

namespace {

// Both members are views into the content given to SplitLines, so that buffer must outlive the
// lines. Text and End of all lines joined in order give the content back byte for byte, which lets
// WithKey copy other lines unchanged.
struct TLine {
    std::string_view Text;
    std::string_view End; // "\r\n", "\n", or "" for a last line without a line end
};

// "a=1\r\nb" gives {"a=1", "\r\n"} and {"b", ""}. A final line end adds no empty line after it,
// and empty content gives no lines.
std::vector<TLine> SplitLines(std::string_view content) {
    std::vector<TLine> lines;
    size_t start = 0;
    while (start < content.size()) {
        const size_t newline = content.find('\n', start);
        if (newline == std::string_view::npos) {
            lines.push_back({content.substr(start), {}});
            break;
        }
        // The test newline > start keeps the index from going below zero when the content begins
        // with a line feed.
        const size_t textEnd = (newline > start && content[newline - 1] == '\r') ? newline - 1 : newline;
        lines.push_back(
            {content.substr(start, textEnd - start), content.substr(textEnd, newline + 1 - textEnd)});
        start = newline + 1;
    }
    return lines;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// No blank byte can be half of a GBK character (lead bytes start at 0x81, trail bytes at 0x40), so
// stripping byte by byte from either end never splits one.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// GBK trail bytes include "[", "]" and ASCII letters, so scanning and case folding step over two-byte
// characters.
bool IsGbkLead(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x81 && byte <= 0xFE;
}

// A lead byte with nothing after it counts as one byte, so a scan neither stalls nor steps past
// the end. pos must be below text.size().
size_t GbkCharSize(std::string_view text, size_t pos) {
    return IsGbkLead(text[pos]) && pos + 1 < text.size() ? 2 : 1;
}

// from must stand at the start of a character. Looking for "]" (0x5D) in the bytes 81 5D 5D gives
// 2, since the first 5D is a trail byte.
size_t FindGbk(std::string_view text, char wanted, size_t from) {
    for (size_t i = from; i < text.size(); i += GbkCharSize(text, i)) {
        if (text[i] == wanted) {
            return i;
        }
    }
    return std::string_view::npos;
}

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Two-byte characters must match exactly: 81 41 and 81 61 are different characters, though their
// second bytes look like "A" and "a". The size check up front keeps every access to b in range.
bool GbkEqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size();) {
        const size_t n = GbkCharSize(a, i);
        if (n == 2) {
            if (a.substr(i, 2) != b.substr(i, 2)) {
                return false;
            }
        } else if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
        i += n;
    }
    return true;
}

// Text after the closing bracket is ignored, so "[ A ] x" names section "A". Without a closing
// bracket the line is no header, and KeyName may still take it: "[x=1" is then a key named "[x".
std::optional<std::string_view> SectionName(std::string_view line) {
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() != '[') {
        return std::nullopt;
    }
    const size_t close = FindGbk(text, ']', 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return Trim(text.substr(1, close - 1));
}

bool IsComment(std::string_view line) {
    const std::string_view text = Trim(line);
    return !text.empty() && text.front() == ';';
}

// A key line inside a section: a line with "=" that is not a comment.
std::optional<std::string_view> KeyName(std::string_view line) {
    if (IsComment(line)) {
        return std::nullopt;
    }
    const size_t equals = FindGbk(line, '=', 0);
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    return Trim(line.substr(0, equals));
}

struct TKeyPlace {
    size_t Header = 0;             // the header line of the first section of that name
    size_t End = 0;                // one past that section's last line
    std::optional<size_t> KeyLine; // the key's first line in any section of that name, when present
};

// Sections of one name count as one section in the order of the file, so a key is found wherever it stands
// among them; its first line counts.
std::optional<TKeyPlace> FindKey(const std::vector<TLine>& lines, std::string_view section,
                                 std::string_view key) {
    std::optional<TKeyPlace> place;
    bool inside = false;
    bool firstEnded = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (const auto name = SectionName(lines[i].Text)) {
            // Any header ends the first section, even one of the same name, but the search for the
            // key goes on. For key y of section A in the lines "[A]", "x=1", "[B]", "[A]", "y=2"
            // the result is Header 0, End 2, KeyLine 4, so KeyLine may lie beyond End.
            if (inside && !firstEnded) {
                place->End = i;
                firstEnded = true;
            }
            inside = GbkEqualsIgnoreCase(*name, section);
            if (inside && !place) {
                place.emplace().Header = i;
            }
            continue;
        }
        if (inside && !place->KeyLine) {
            const auto name = KeyName(lines[i].Text);
            if (name && GbkEqualsIgnoreCase(*name, key)) {
                place->KeyLine = i;
            }
        }
    }
    if (place && !firstEnded) {
        place->End = lines.size();
    }
    return place;
}

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

// An editor's UTF-8 byte-order mark before the first line is no part of it.
std::string_view BomOf(std::string_view content) {
    // Callers skip this many bytes before splitting; otherwise a header on the first line would
    // not begin with "[" and would be missed.
    return content.substr(0, content.starts_with(Utf8Bom) ? Utf8Bom.size() : 0);
}

std::optional<std::string_view> FindValue(std::string_view content, std::string_view section,
                                          std::string_view key, size_t maxBytes) {
    const std::vector<TLine> lines = SplitLines(content.substr(BomOf(content).size()));
    const auto place = FindKey(lines, section, key);
    if (!place || !place->KeyLine) {
        return std::nullopt;
    }
    const std::string_view line = lines[*place->KeyLine].Text;
    // KeyName accepted this line, so an "=" is sure to be found.
    std::string_view value = Trim(line.substr(FindGbk(line, '=', 0) + 1));
    // Blanks are trimmed before the quotes come off, so blanks inside the quotes survive. A lone
    // quote character is kept as the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    // Whole characters are counted: with maxBytes 3, two two-byte characters are cut to one, 2
    // bytes long.
    size_t kept = 0;
    while (kept < value.size()) {
        const size_t n = GbkCharSize(value, kept);
        if (kept + n > maxBytes) {
            break;
        }
        kept += n;
    }
    return value.substr(0, kept);
}

std::string WithKey(std::string_view content, std::string_view section, std::string_view key,
                    std::string_view value) {
    const std::string keyLine = std::string(key) + '=' + std::string(value) + "\r\n";
    const std::string_view bom = BomOf(content);
    const std::vector<TLine> lines = SplitLines(content.substr(bom.size()));
    const auto place = FindKey(lines, section, key);
    std::string out;
    out.reserve(content.size() + keyLine.size() + section.size() + 8);
    out += bom;
    if (!place) {
        // This assignment replaces the mark appended above, as content still begins with it.
        out = content;
        if (out.size() > bom.size() && out.back() != '\n') {
            out += "\r\n";
        }
        out += '[';
        out += section;
        out += "]\r\n";
        out += keyLine;
        return out;
    }
    // Starting at the header puts the key right below it when the section is empty. For "[A]",
    // "x=1", "", "; note", "[B]" the new key goes after "x=1".
    size_t insertAfter = place->Header;
    for (size_t i = place->Header + 1; i < place->End; ++i) {
        if (!Trim(lines[i].Text).empty() && !IsComment(lines[i].Text)) {
            insertAfter = i;
        }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (place->KeyLine && i == *place->KeyLine) {
            out += keyLine;
            continue;
        }
        out += lines[i].Text;
        out += lines[i].End;
        if (!place->KeyLine && i == insertAfter) {
            // Only the last line of the file can lack a line end; without this break the new key
            // would run on from it.
            if (lines[i].End.empty()) {
                out += "\r\n";
            }
            out += keyLine;
        }
    }
    return out;
}

} // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

const std::string& TIniFile::Content() const {
    if (!content_) {
        const TResult<std::string, TFileRead> read = ReadRegularFile(fileName_);
        // A missing file reads as empty and is no problem: it is made when first written.
        readProblem_ = !read && read.Cause() == TFileRead::Unreadable ? read.Why() : std::string();
        // An unreadable file is cached as empty too; only readProblem_ tells it from an absent
        // one.
        content_ = read.ValueOr(std::string());
    }
    return *content_;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view ident,
                                 std::string_view defaultValue, size_t maxBytes) const {
    // maxBytes counts GBK bytes before conversion, so the UTF-8 result may be longer. The default
    // is returned uncut.
    const auto value = FindValue(Content(), Utf8ToGbk(section), Utf8ToGbk(ident), maxBytes);
    return value ? GbkToUtf8(*value) : std::string(defaultValue);
}

TOutcome TIniFile::Readable() const {
    // Called for its side effect: the load sets readProblem_.
    Content();
    if (!readProblem_.empty()) {
        return Failure(readProblem_);
    }
    return {};
}

TOutcome TIniFile::ReadsAsText() const {
    const std::string_view content = Content();
    // The length 4 is needed because the literal starts with NUL: without it the prefix would be
    // empty and match every file. UTF-32 little-endian also begins with FF FE, so the first test
    // covers it.
    if (content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF") ||
        content.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
        return Failure("UTF-16/UTF-32 编码");
    }
    for (const char c : content) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            return Failure("含有 NUL 字节");
        }
        // GBK's trail bytes start at 0x40, so a control byte is never part of a character.
        if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F) {
            static constexpr char Hex[] = "0123456789ABCDEF";
            return Failure(std::string("含有控制字符 0x") + Hex[byte >> 4] + Hex[byte & 0xF]);
        }
    }
    return {};
}

bool TIniFile::KeyAnywhere(std::string_view ident) const {
    std::string content = Content();
    std::erase(content, '\0');
    const std::string key = Utf8ToGbk(ident);
    for (const TLine& line : SplitLines(std::string_view(content).substr(BomOf(content).size()))) {
        const auto name = SectionName(line.Text) ? std::nullopt : KeyName(line.Text);
        if (name && GbkEqualsIgnoreCase(*name, key)) {
            return true;
        }
    }
    return false;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view ident, int32_t defaultValue) const {
    // An absent key becomes "", which the parser refuses like malformed text, so one fallback
    // serves both.
    return ParseIniInteger(ReadString(section, ident, "")).value_or(defaultValue);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view ident, bool defaultValue) const {
    return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view Section, std::string_view ident, std::string_view Value) {
    // A line break would end the key's line early and let the rest pose as other keys or sections.
    if (Value.find_first_of("\r\n") != std::string_view::npos) {
        throw EIniWriteError(fileName_);
    }
    const std::string section = Utf8ToGbk(Section);
    const std::string key = Utf8ToGbk(ident);
    const std::string value = Utf8ToGbk(Value);
    std::string written;
    // The key is merged into the bytes handed over here, not into content_, which may be older
    // than the file.
    const bool stored = ReplaceFileContent(fileName_, [&](std::string_view old) {
        written = WithKey(old, section, key, value);
        return written;
    });
    if (!stored) {
        throw EIniWriteError(fileName_);
    }
    // Reached only after success, so a failed write leaves the cache and the read problem as they
    // were.
    content_ = std::move(written);
    readProblem_.clear();
}

void TIniFile::WriteInteger(std::string_view section, std::string_view ident, int32_t value) {
    WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view ident, bool value) {
    WriteString(section, ident, value ? "1" : "0");
}
