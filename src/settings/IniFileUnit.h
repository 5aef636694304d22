#pragma once

#include "common/ResultUnit.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A key that could not be written; the message is "Unable to write to " followed by the file's path.
class EIniWriteError : public std::runtime_error {
public:
    explicit EIniWriteError(const std::string& fileName);
};

// The most bytes of a text value that are read, as the Windows profile functions count them: bytes of the
// GBK text, never ending in half of a two-byte character.
inline constexpr size_t IniMaxValueBytes = 2047;
// For a key of this system's own whose value must never be cut (a list of who may connect).
inline constexpr size_t IniWholeValue = static_cast<size_t>(-1);

// An initialization file in the Windows layout, GBK on disk and UTF-8 in the program.
//
// Reading: section and key names match without regard to ASCII letter case. Sections of the same name
// count as one, in the order of the file, and of a key that stands more than once among them the first line
// counts (a line with "="). The value is the text after the first "=", trimmed of blanks, stripped of one
// pair of enclosing double or single quotes, at most IniMaxValueBytes unless the reader asks for more. An
// absent file, section or key gives the default; a present empty value gives "". A UTF-8 byte-order mark
// before the first line is passed over.
//
// Writing: every write is one read-modify-write of the file on disk. A key found is rewritten in the line
// that reading takes, as "Key=Value"; a new key goes after the last line of the first section of its name
// that is neither blank nor a comment (";"), so blank lines and comments before the next section stay where
// they are; a new section goes at the end of the file; a missing file is created (mode 0640 less the
// umask). Other lines keep their bytes and line ends; written lines end in CR LF. The new content goes to
// a temporary file in the same folder that then replaces the old one, so a failure leaves the old file
// whole; the file's owner carries over, and so does its mode less any right of others (the file holds the
// password's hash), and a symbolic link is written through to its target. When the folder refuses the
// temporary file but the file itself is writable, the file is rewritten in place after its space has been
// reserved.
class TIniFile {
public:
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return fileName_; }

    // At most maxBytes of the value (IniWholeValue: all of it).
    std::string ReadString(std::string_view section, std::string_view ident, std::string_view defaultValue,
                           size_t maxBytes = IniMaxValueBytes) const;
    // "0x"/"0X" (three characters or more) or "$" mark hexadecimal, else decimal with an optional sign;
    // an empty or malformed value, or one outside the 32-bit signed range, gives the default.
    int32_t ReadInteger(std::string_view section, std::string_view ident, int32_t defaultValue) const;
    // An integer with default 1 or 0; any number but 0 is true.
    bool ReadBool(std::string_view section, std::string_view ident, bool defaultValue) const;

    // Done when the file was read, and when there is none; otherwise why a file that stands at the path (a
    // dangling symbolic link too) cannot be read: no right to read it, not a regular file (a folder, a
    // FIFO). Its keys then read as their defaults, though the file may well hold others.
    TOutcome Readable() const;
    // Done for a text file, and for an absent one; otherwise why the file cannot be read as settings text
    // (UTF-16 or UTF-32, NUL bytes, other control characters), in Chinese for the log.
    TOutcome ReadsAsText() const;
    // True when a key line of that name stands anywhere in the file, in any section or before the first,
    // also where reading does not take it. NUL bytes are passed over, so a UTF-16 file's keys count too.
    bool KeyAnywhere(std::string_view ident) const;

    // Raise EIniWriteError when the key cannot be written; the file is then as it was.
    // A value holding a line break cannot be written as one line and is refused.
    void WriteString(std::string_view Section, std::string_view ident, std::string_view Value);
    void WriteInteger(std::string_view section, std::string_view ident, int32_t value);
    void WriteBool(std::string_view section, std::string_view ident, bool value);

private:
    const std::string& Content() const;

    std::string fileName_;
    // The file's bytes as last read or written; read on first use.
    mutable std::optional<std::string> content_;
    mutable std::string readProblem_;
};
