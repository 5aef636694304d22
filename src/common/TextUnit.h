#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text inside the program is UTF-8; files and the vendor libraries take GBK (code page 936).

// A character that GBK cannot hold, or a malformed UTF-8 sequence, becomes "?".
std::string Utf8ToGbk(std::string_view utf8);
// The same conversion appended to out, so that a caller can gather several texts in one buffer.
void AppendUtf8AsGbk(std::string& out, std::string_view utf8);

// A byte sequence that is not GBK becomes "?".
std::string GbkToUtf8(std::string_view gbk);

// The first character of a UTF-8 text that does not come back from GBK as it was (one GBK cannot hold), as
// its code point (U+FFFD for a malformed sequence); none when the whole text comes back unchanged.
std::optional<char32_t> FirstCharacterGbkChanges(std::string_view utf8);

// Accepts sequences of one to four bytes (U+0000 to U+10FFFF, surrogates excluded); any malformed,
// overlong or cut-off sequence makes the whole result empty.
std::string DecodeStrictUtf8(std::string_view bytes);

// Removes characters of code 0 to 32 from both ends.
std::string TrimControls(std::string_view text);

// True when the texts are equal once ASCII letters are folded to one case; other bytes compare as they are.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Text that came from outside (a request, a peer, a file), made safe for one log entry: control characters
// (codes 0 to 31 and 127) become visible escapes ("\r", "\n", "\t", "\x1b"), so that such text can never
// start a line of its own or move the terminal of whoever reads the log. Everything else is kept as it is.
std::string EscapeForLog(std::string_view outsideText);

// The copy flag's text: a decimal number is true when it is not zero; otherwise "true" or "false" in any
// letter case; anything else is false.
bool ReadCopyFlag(std::string_view text);
