/*
 * Two readers that turn text into values: a single loop over the characters for CSV, and a
 * recursive-descent parser for JSON that is fed one line at a time. ParseJsonLines cuts the text
 * at line feeds and hands each piece to TJsonParser::Parse, which makes a parser for that piece
 * alone. The parser's methods share one cursor, at_, which only moves forward and stands just past
 * what was last consumed. Results are rows of strings or TJson trees; a failure is an exception,
 * so no partial result is returned.
 */
#pragma once

// Reading doorlock-records' CSV and JSON lines back the way another program would, strictly: anything that is
// not well-formed raises, so a test sees a broken quote or escape rather than a near miss.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// RFC 4180 records: fields quoted when they hold a comma, a quote or a line break; "" inside quotes.
inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    size_t i = 0;
    bool fieldStarted = false;
    while (i < text.size()) {
        const char c = text[i];
        // A quote opens a quoted field only as the field's first character; after other text it
        // falls through to the error below. The record a,"b""c" gives the two fields a and b"c.
        if (c == '"' && field.empty() && !fieldStarted) {
            fieldStarted = true;
            for (++i;; ++i) {
                if (i >= text.size()) {
                    throw std::runtime_error("CSV: a quoted field does not end");
                }
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                    } else {
                        ++i;
                        break;
                    }
                } else {
                    // Commas, CRs and line feeds are plain text inside the quotes.
                    field += text[i];
                }
            }
            if (i < text.size() && text[i] != ',' && text[i] != '\n') {
                throw std::runtime_error("CSV: text after a closing quote");
            }
            // The cursor already stands on the separator after the closing quote, so the step at
            // the foot of the loop must be skipped or that separator would be lost.
            continue;
        }
        if (c == ',') {
            record.push_back(field);
            field.clear();
            fieldStarted = false;
        } else if (c == '\n') {
            record.push_back(field);
            records.push_back(record);
            record.clear();
            field.clear();
            fieldStarted = false;
        } else if (c == '"' || c == '\r') {
            // Records therefore end in a bare line feed: the CR of a CRLF raises here unless it is
            // quoted.
            throw std::runtime_error("CSV: a quote or CR in an unquoted field");
        } else {
            field += c;
            fieldStarted = true;
        }
        ++i;
    }
    // Each line feed clears both, so anything left here belongs to a record that was cut short.
    // Empty text passes and gives no records.
    if (!field.empty() || !record.empty()) {
        throw std::runtime_error("CSV: the last record has no line end");
    }
    return records;
}

// A JSON value.
struct TJson {
    // Kind tells which member below holds the value; the others keep their defaults, and a TJson
    // nobody has filled is a null.
    enum class TKind { Null, Bool, Number, String, Array, Object } Kind = TKind::Null;
    bool Bool = false;
    double Number = 0;
    std::string String;
    std::vector<TJson> Array;
    std::map<std::string, TJson> Object;

    // Being const, it cannot add a missing key as the map's own operator[] would; a missing member
    // and a value that is no object both raise.
    const TJson& operator[](const std::string& key) const {
        const auto found = Object.find(key);
        if (Kind != TKind::Object || found == Object.end()) {
            throw std::runtime_error("JSON: no member " + key);
        }
        return found->second;
    }
    bool IsNull() const { return Kind == TKind::Null; }
};

// Keeps a reference to the text, not a copy, so the text must outlive the parser. Parse ensures
// that by making and dropping the parser within one call; the private constructor leaves no other
// way in.
class TJsonParser {
public:
    // One complete value and nothing after it.
    static TJson Parse(const std::string& text) {
        TJsonParser parser(text);
        TJson value = parser.Value();
        parser.Blank();
        if (parser.at_ != text.size()) {
            throw std::runtime_error("JSON: text after the value: " + text.substr(parser.at_));
        }
        return value;
    }

private:
    explicit TJsonParser(const std::string& text) : text_(text) {}

    // Line breaks are not blanks here, as each value has to fit on one line.
    void Blank() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) {
            ++at_;
        }
    }
    char Next() {
        if (at_ >= text_.size()) {
            throw std::runtime_error("JSON: cut off");
        }
        return text_[at_++];
    }
    // Skips no blanks itself, so callers do that first. Near the end of the text the comparison
    // sees fewer characters than the word has, and that raises too.
    void Expect(const std::string& word) {
        if (text_.compare(at_, word.size(), word) != 0) {
            throw std::runtime_error("JSON: expected " + word + " at " + text_.substr(at_));
        }
        at_ += word.size();
    }
    // The lead byte's high bits give the length of the sequence, and each following byte carries
    // six bits. For example 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    static void AppendUtf8(std::string& out, uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    uint32_t Hex4() {
        const std::string digits = text_.substr(at_, 4);
        // The size check catches an escape cut off by the end of the text; the digit check is
        // needed because stoul alone would accept a sign, leading spaces or a 0x prefix.
        if (digits.size() != 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            throw std::runtime_error("JSON: a bad \\u escape");
        }
        at_ += 4;
        return static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    }
    std::string String() {
        if (Next() != '"') {
            throw std::runtime_error("JSON: expected a string");
        }
        std::string out;
        for (;;) {
            const char c = Next();
            if (c == '"') {
                return out;
            }
            // Without the cast, bytes of 0x80 and up, as in UTF-8 text, would be negative where
            // char is signed and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                throw std::runtime_error("JSON: a raw control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = Next();
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                uint32_t c1 = Hex4();
                if (c1 >= 0xD800 && c1 <= 0xDBFF) {
                    Expect("\\u");
                    // Each half carries ten bits above 0x10000. For example D83D and DE00 give
                    // 0x10000 + 0xF400 + 0x200 = 0x1F600, which is then written as four UTF-8
                    // bytes.
                    c1 = 0x10000 + ((c1 - 0xD800) << 10) + (Hex4() - 0xDC00);
                }
                AppendUtf8(out, c1);
                break;
            }
            default:
                throw std::runtime_error("JSON: a bad escape");
            }
        }
    }
    // Chooses the kind by the first character and calls itself for members and elements, leaving
    // the cursor just past the value; what follows is for the caller to check.
    TJson Value() {
        Blank();
        TJson value;
        if (at_ >= text_.size()) {
            throw std::runtime_error("JSON: no value");
        }
        const char c = text_[at_];
        if (c == '{') {
            value.Kind = TJson::TKind::Object;
            ++at_;
            Blank();
            // Indexing at the very end of a std::string yields a NUL, so a text cut off after the
            // brace goes on to String, which raises. An empty object is accepted only here, ahead
            // of the loop, so a comma before the closing brace raises.
            if (text_[at_] == '}') {
                ++at_;
                return value;
            }
            for (;;) {
                Blank();
                const std::string key = String();
                Blank();
                Expect(":");
                // When a key is repeated, the last value replaces the earlier one.
                value.Object[key] = Value();
                Blank();
                const char separator = Next();
                if (separator == '}') {
                    return value;
                }
                if (separator != ',') {
                    throw std::runtime_error("JSON: expected , or }");
                }
            }
        }
        if (c == '[') {
            value.Kind = TJson::TKind::Array;
            ++at_;
            Blank();
            if (text_[at_] == ']') {
                ++at_;
                return value;
            }
            for (;;) {
                value.Array.push_back(Value());
                Blank();
                const char separator = Next();
                if (separator == ']') {
                    return value;
                }
                if (separator != ',') {
                    throw std::runtime_error("JSON: expected , or ]");
                }
            }
        }
        if (c == '"') {
            value.Kind = TJson::TKind::String;
            value.String = String();
        } else if (c == 't' || c == 'f') {
            value.Kind = TJson::TKind::Bool;
            value.Bool = c == 't';
            // The cursor is still on the first letter, so the whole word is compared.
            Expect(c == 't' ? "true" : "false");
        } else if (c == 'n') {
            // Kind is already Null by default; only the spelling needs checking.
            Expect("null");
        } else {
            size_t used = 0;
            value.Kind = TJson::TKind::Number;
            // Anything that starts no other kind lands here. When no number can be read, stod
            // raises std::invalid_argument instead of this parser's runtime_error.
            value.Number = std::stod(text_.substr(at_), &used);
            at_ += used;
        }
        return value;
    }

    const std::string& text_;
    size_t at_ = 0;
};

// One value per line.
inline std::vector<TJson> ParseJsonLines(const std::string& text) {
    std::vector<TJson> values;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            throw std::runtime_error("JSON lines: the last line has no line end");
        }
        // An empty line is not skipped: Parse finds no value in it and raises.
        values.push_back(TJsonParser::Parse(text.substr(at, end - at)));
        at = end + 1;
    }
    return values;
}
