/*
 * Checks TIniFile against bytes on disk: what a read returns, what a write leaves behind, and how
 * unusable files are reported. The table-driven tests put each case's bytes in a file, construct a
 * new TIniFile on it, compare the answer and name the case on failure. File content is spelled out
 * as GBK bytes, while names and values cross the interface as UTF-8. Where a write is tested, the
 * whole file is compared, so a change to a neighbouring line shows up too.
 */
#include "common/TextUnit.h"
#include "settings/IniFileUnit.h"
#include "SettingsTestSupport.h"
#include "TempFolder.h"

#include <climits>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// GBK characters whose second byte is "]", "A" and "a": a byte-wise parser cuts or folds them.
const std::string GbkWithBracketTrail = "\x81\x5D"; // 乚
// The second bytes of this and the next constant differ only in ASCII case, 0x41 against 0x61, so
// folding byte by byte would make the two characters equal.
const std::string GbkWithUpperTrail = "\x81\x41";   // 丄
const std::string GbkWithLowerTrail = "\x81\x61";   // 乤

// Content is the whole file. An Expected of "default" means that the key must not be found, an
// empty Expected that it is found with nothing in it.
struct TReadCase {
    const char* Name;
    std::string Content;
    const char* Section;
    const char* Key;
    std::string Expected;
};

// Outer blanks go first, then one matching pair of quotes, so blanks inside the quotes survive.
// Lookup ignores letter case and goes on through later sections of the same name until it meets
// the key: with [S], [T] and [s], a K under the last is found. The first K line wins even when its
// value is empty. A header without its closing bracket opens no section, and a byte-order mark is
// skipped only at the start of the file.
TEST_F(IniFileTest, TextValuesFollowTheReadingRules) {
    const std::vector<TReadCase> cases = {
        {"blanks trimmed", "[S]\r\nK =  a b \t\r\n", "S", "K", "a b"},
        {"double quotes stripped", "[S]\r\nK= \" a \" \r\n", "S", "K", " a "},
        {"single quotes stripped", "[S]\r\nK=' a '\r\n", "S", "K", " a "},
        {"one pair only", "[S]\r\nK=\"\"a\"\"\r\n", "S", "K", "\"a\""},
        {"unmatched quotes kept", "[S]\r\nK=\"a'\r\n", "S", "K", "\"a'"},
        {"a lone quote kept", "[S]\r\nK=\"\r\n", "S", "K", "\""},
        {"inner quotes kept", "[S]\r\nK=a\"b\"\r\n", "S", "K", "a\"b\""},
        {"empty value", "[S]\r\nK=\r\n", "S", "K", ""},
        {"blank value", "[S]\r\nK=   \r\n", "S", "K", ""},
        {"empty quotes", "[S]\r\nK=\"\"\r\n", "S", "K", ""},
        {"after the first equals sign", "[S]\r\nK=a=b\r\n", "S", "K", "a=b"},
        {"names in another case", "[sYsOpTiOn]\r\nhotelid=1\r\n", "SysOption", "HotelId", "1"},
        {"blanks around names", "  [ S ]  \r\n \tK \t= v\r\n", "S", "K", "v"},
        {"header with trailing text", "[S] ; main\r\nK=v\r\n", "S", "K", "v"},
        {"LF line ends", "[S]\nK=v\n", "S", "K", "v"},
        {"last line without line end", "[S]\r\nK=v", "S", "K", "v"},
        {"first of two keys", "[S]\r\nK=1\r\nK=2\r\n", "S", "K", "1"},
        {"absent key", "[S]\r\nX=1\r\n", "S", "K", "default"},
        {"absent section", "[T]\r\nK=1\r\n", "S", "K", "default"},
        {"key of another section", "[S]\r\n[T]\r\nK=1\r\n", "S", "K", "default"},
        {"key before any section", "K=1\r\n[S]\r\n", "S", "K", "default"},
        {"commented key", "[S]\r\n;K=1\r\n", "S", "K", "default"},
        {"line without equals sign", "[S]\r\nK\r\n", "S", "K", "default"},
        {"header without closing bracket", "[S\r\nK=1\r\n", "S", "K", "default"},
        {"a key in a second section of the name", "[S]\r\n[T]\r\n[s]\r\nK=1\r\n", "S", "K", "1"},
        {"the first section's line before the second's", "[S]\r\nK=1\r\n[S]\r\nK=2\r\n", "S", "K", "1"},
        {"an earlier empty line counts", "[S]\r\nK=\r\n[S]\r\nK=2\r\n", "S", "K", ""},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[S]\r\nK=v\r\n", "S", "K", "v"},
        {"byte-order mark elsewhere", "[T]\r\n\xEF\xBB\xBF[S]\r\nK=v\r\n", "S", "K", "default"},
        {"empty file", "", "S", "K", "default"},
    };
    for (const auto& c : cases) {
        const TIniFile ini(WithContent(c.Content));
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "default"), c.Expected) << c.Name;
    }
}

// The limit of 2047 applies after the quotes are stripped and before conversion to UTF-8. So 2045
// letters plus the two-byte character fit exactly and come back as 2048 UTF-8 bytes. With 2046
// letters the character would end at byte 2048, and it is dropped whole.
TEST_F(IniFileTest, ValueLengthIsCountedInGbkBytes) {
    const std::string door = "\xC3\xC5"; // 门 in GBK, two bytes
    const std::string doorUtf8 = "门";
    struct TLengthCase {
        const char* Name;
        std::string Value;
        std::string Expected;
    };
    const std::vector<TLengthCase> cases = {
        {"cut at 2047 bytes", std::string(3000, 'a'), std::string(2047, 'a')},
        {"exactly 2047 bytes", std::string(2047, 'b'), std::string(2047, 'b')},
        {"quotes do not count", std::string(1, '"').append(2047, 'c').append(1, '"'), std::string(2047, 'c')},
        {"two-byte character ending at byte 2047", std::string(2045, 'd') + door,
         std::string(2045, 'd') + doorUtf8},
        {"two-byte character not cut in half", std::string(2046, 'e') + door, std::string(2046, 'e')},
    };
    for (const auto& c : cases) {
        const TIniFile ini(WithContent("[S]\r\nK=" + c.Value + "\r\n"));
        EXPECT_EQ(ini.ReadString("S", "K", ""), c.Expected) << c.Name;
        // A key of the system's own is read whole, by the same rules otherwise.
        const std::string whole = c.Value.front() == '"' ? c.Value.substr(1, c.Value.size() - 2) : c.Value;
        // IniWholeValue lifts only the length limit: the 3000 letters come back complete, while
        // the quoted value still loses its pair, going from 2049 bytes to 2047.
        EXPECT_EQ(ini.ReadString("S", "K", "", IniWholeValue), GbkToUtf8(whole)) << c.Name;
    }
}

// The header line ends in the bytes 81 5D 5D. The first 5D belongs to the section name, so the
// reader must step over whole characters to find the real closing bracket.
TEST_F(IniFileTest, GbkNamesAndValuesAreReadAsUtf8) {
    const TIniFile ini(WithContent("[" + GbkWithBracketTrail + "]\r\n" + GbkWithUpperTrail +
                                   "=\xC3\xC5\xCB\xF8\r\n" + "A" + GbkWithLowerTrail + "=x\r\n"));
    EXPECT_EQ(ini.ReadString("乚", "丄", "default"), "门锁");
    // Only single-byte letters fold: 乤 is not 丄, and "a乤" matches "A乤".
    EXPECT_EQ(ini.ReadString("乚", "乤", "default"), "default");
    EXPECT_EQ(ini.ReadString("乚", "a乤", "default"), "x");
}

// Defaults either way; but a file that stands there and cannot be read is named, so that start-up can refuse
// to guess what it held.
TEST_F(IniFileTest, AbsentOrUnreadableFileGivesDefaults) {
    // An absent file is not a reading problem: reads give the caller's default and Readable()
    // still succeeds. The folder below exists but cannot be read, and that is reported.
    EXPECT_EQ(TIniFile(PathOf("missing.ini")).ReadString("S", "K", "d"), "d");
    EXPECT_EQ(TIniFile(PathOf("missing.ini")).ReadInteger("S", "K", 8886), 8886);
    EXPECT_TRUE(TIniFile(PathOf("missing.ini")).Readable());
    EXPECT_TRUE(TIniFile(WithContent("[S]\r\nK=1\r\n")).Readable());
    fs::create_directory(PathOf("folder.ini"));
    const TIniFile ini(PathOf("folder.ini"));
    EXPECT_EQ(ini.ReadString("S", "K", "d"), "d");
    const TOutcome read = ini.Readable();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.Why(), "是文件夹，不是普通文件");
}

// A value is decimal digits with an optional sign, or hex digits after 0x, 0X or $. A minus may
// stand before $ but not before 0x, so -$10 is -16 and -0x10 gives the default. 0x2328 is 2*4096 +
// 3*256 + 2*16 + 8 = 9000. A number outside 32 bits gives the default instead of wrapping, so
// 0xFFFFFFFF is not -1, but leading zeros are no overflow.
TEST_F(IniFileTest, IntegersFollowTheReadingRules) {
    struct TIntegerCase {
        std::string Text;
        int32_t Expected;
    };
    const int32_t def = 8886;
    const std::vector<TIntegerCase> cases = {
        {"9000", 9000},
        {"+12", 12},
        {"-12", -12},
        {"007", 7},
        {"  42  ", 42},
        {"'7'", 7},
        {"0x2328", 9000},
        {"0X2328", 9000},
        {"0xff", 255},
        {"$2328", 9000},
        {"-$10", -16},
        {"0x7FFFFFFF", INT32_MAX},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-$80000000", INT32_MIN},
        {"00000000000000000000001", 1},
        {"2147483648", def},
        {"-2147483649", def},
        {"0x80000000", def},
        {"0xFFFFFFFF", def},
        {"99999999999999999999", def},
        {"", def},
        {"abc", def},
        {"12abc", def},
        {"1 2", def},
        {"1.5", def},
        {"+", def},
        {"-", def},
        {"$", def},
        {"0x", def},
        {"0x1g", def},
        {"0x-5", def},
        {"-0x10", def},
        {"$-5", def},
        {"true", def},
    };
    for (const auto& c : cases) {
        const TIniFile ini(WithContent("[S]\r\nK=" + c.Text + "\r\n"));
        EXPECT_EQ(ini.ReadInteger("S", "K", def), c.Expected) << "value \"" << c.Text << "\"";
    }
}

// Non-zero integers are true and zero is false; words, even "true" and "false", are no integers
// and give the caller's default. Each text is read under both defaults to tell a parsed value from
// a fallback.
TEST_F(IniFileTest, BooleansReadAsIntegers) {
    struct TBoolCase {
        std::string Text;
        bool WithDefaultFalse;
        bool WithDefaultTrue;
    };
    const std::vector<TBoolCase> cases = {
        {"1", true, true},      {"2", true, true},     {"-1", true, true},
        {"0", false, false},    {"0x0", false, false}, {"true", false, true},
        {"false", false, true}, {"", false, true},     {"yes", false, true},
    };
    for (const auto& c : cases) {
        const TIniFile ini(WithContent("[S]\r\nK=" + c.Text + "\r\n"));
        EXPECT_EQ(ini.ReadBool("S", "K", false), c.WithDefaultFalse) << "value \"" << c.Text << "\"";
        EXPECT_EQ(ini.ReadBool("S", "K", true), c.WithDefaultTrue) << "value \"" << c.Text << "\"";
    }
    EXPECT_TRUE(TIniFile(PathOf("missing.ini")).ReadBool("S", "K", true));
}

struct TWriteCase {
    const char* Name;
    std::optional<std::string> Before; // nullopt: no file
    std::string After;
};

// A write replaces the line that a read would take. Without one, it adds a line in the first
// section of that name, after the last line that is neither blank nor comment, or directly below
// the header. The new line uses the caller's spelling of the key and ends in CR LF even among LF
// lines, while an existing header such as [s] stays as it is. An unended last line is ended first,
// or the new text would run on from it.
TEST_F(IniFileTest, KeyLinesAreReplacedOrAddedAndOtherLinesKept) {
    const std::vector<TWriteCase> cases = {
        {"missing file created", std::nullopt, "[S]\r\nK=v\r\n"},
        {"empty file", "", "[S]\r\nK=v\r\n"},
        {"replaced where it stands", "; c\r\n[S]\r\nA=1\r\n  k = old \r\nB=2\r\n",
         "; c\r\n[S]\r\nA=1\r\nK=v\r\nB=2\r\n"},
        {"added after the section's last key, before blank lines and comments",
         "[S]\r\nA=1\r\n\r\n; about T\r\n[T]\r\nB=2\r\n",
         "[S]\r\nA=1\r\nK=v\r\n\r\n; about T\r\n[T]\r\nB=2\r\n"},
        {"added below the header of an empty section", "[S]\r\n\r\n[T]\r\n", "[S]\r\nK=v\r\n\r\n[T]\r\n"},
        {"a commented key is not the key", "[S]\r\n;K=old\r\n", "[S]\r\nK=v\r\n;K=old\r\n"},
        {"section in another case", "[s]\r\nk=1\r\n", "[s]\r\nK=v\r\n"},
        {"missing section added at the end", "x=1\r\n[T]\r\nB=2\r\n", "x=1\r\n[T]\r\nB=2\r\n[S]\r\nK=v\r\n"},
        {"last line ended before a new section", "[T]\r\nB=2", "[T]\r\nB=2\r\n[S]\r\nK=v\r\n"},
        {"last line ended before a new key", "[S]\r\nA=1", "[S]\r\nA=1\r\nK=v\r\n"},
        {"last line replaced", "[S]\r\nK=1", "[S]\r\nK=v\r\n"},
        {"LF line ends and odd spacing kept", "[S]\n  A =  1  \t\nB\n", "[S]\n  A =  1  \t\nB\nK=v\r\n"},
        {"the line reading takes, in a second section of the name", "[S]\r\nA=1\r\n[T]\r\n[S]\r\nK=1\r\n",
         "[S]\r\nA=1\r\n[T]\r\n[S]\r\nK=v\r\n"},
        {"the first of two lines", "[S]\r\nK=1\r\n[S]\r\nK=2\r\n", "[S]\r\nK=v\r\n[S]\r\nK=2\r\n"},
        {"new key in the first of two sections", "[S]\r\nA=1\r\n[S]\r\nB=2\r\n",
         "[S]\r\nA=1\r\nK=v\r\n[S]\r\nB=2\r\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[S]\r\nK=1\r\n", "\xEF\xBB\xBF[S]\r\nK=v\r\n"},
        {"byte-order mark alone", "\xEF\xBB\xBF", "\xEF\xBB\xBF[S]\r\nK=v\r\n"},
        {"same value rewritten in canonical form", "[S]\r\n K = \"v\"\r\n", "[S]\r\nK=v\r\n"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's result, which a case without Before would otherwise start
        // from. Removing an absent file is no error for fs::remove.
        fs::remove(PathOf());
        if (c.Before) {
            WriteFileBytes(PathOf(), *c.Before);
        }
        TIniFile ini(PathOf());
        ini.WriteString("S", "K", "v");
        EXPECT_EQ(ReadFileBytes(PathOf()), c.After) << c.Name;
        // Any helper file used while writing must be gone again.
        EXPECT_EQ(FolderListing(folder_.Path()), std::set<std::string>{"Option.ini"}) << c.Name;
    }
}

// The first write creates file and section; each later one adds its line after the last key, so
// the file keeps the order of the calls.
TEST_F(IniFileTest, TextIsWrittenAsGbkAndNumbersInDecimal) {
    TIniFile ini(PathOf());
    ini.WriteString("设置", "LockTypeName", "门锁");
    ini.WriteInteger("设置", "Low", INT32_MIN);
    ini.WriteInteger("设置", "High", INT32_MAX);
    ini.WriteBool("设置", "On", true);
    ini.WriteBool("设置", "Off", false);
    EXPECT_EQ(ReadFileBytes(PathOf()),
              "[\xC9\xE8\xD6\xC3]\r\nLockTypeName=\xC3\xC5\xCB\xF8\r\nLow=-2147483648\r\n"
              "High=2147483647\r\nOn=1\r\nOff=0\r\n");
    const TIniFile reread(PathOf());
    EXPECT_EQ(reread.ReadString("设置", "LockTypeName", ""), "门锁");
    EXPECT_EQ(reread.ReadInteger("设置", "Low", 0), INT32_MIN);
    EXPECT_TRUE(reread.ReadBool("设置", "On", false));
    EXPECT_FALSE(reread.ReadBool("设置", "Off", true));
}

// ReadsAsText() judges whether the bytes can be settings at all; KeyAnywhere() ignores sections
// and also finds keys in content that the former refuses, such as the UTF-16 row, where a NUL
// follows each letter. The explicit lengths are needed because a string built from a plain literal
// would stop at its first NUL.
TEST_F(IniFileTest, TextThatIsNoSettingsIsNamedAndKeysAreFoundAnywhere) {
    const struct {
        const char* Name;
        std::string Content;
        std::optional<std::string> Defect;
        bool AllowedClientsAnywhere;
    } cases[] = {
        {"GBK text", "\xEF\xBB\xBF[SysOption]\r\n; \xC3\xC5\r\n\tK=1\r\n", std::nullopt, false},
        {"the key in another section", "[DoorlockOption]\r\nallowedclients=1.2.3.4\r\n", std::nullopt, true},
        {"the key before any section", "AllowedClients=\r\n[SysOption]\r\n", std::nullopt, true},
        {"a commented key", "[SysOption]\r\n;AllowedClients=1.2.3.4\r\n", std::nullopt, false},
        {"a NUL byte", std::string("[SysOption]\r\nAllowedClients=1.2.3.4\0\r\n", 38), "含有 NUL 字节", true},
        {"UTF-16",
         std::string("\xFF\xFE[\0S\0]\0\r\0\n\0A\0l\0l\0o\0w\0e\0d\0C\0l\0i\0e\0n\0t\0s\0=\0\r\0\n\0", 46),
         "UTF-16/UTF-32 编码", true},
        {"UTF-16 without its mark", std::string("[\0S\0]\0", 6), "含有 NUL 字节", false},
        {"an escape character", "[S]\r\nK=\x1b[2J\r\n", "含有控制字符 0x1B", false},
        {"random bytes", "\x8f\x01\xfe\x7f\x80", "含有控制字符 0x01", false},
    };
    for (const auto& c : cases) {
        const TIniFile ini(WithContent(c.Content));
        const TOutcome text = ini.ReadsAsText();
        // Folding the outcome into an optional lets one comparison check both whether the text is
        // accepted and, if not, the reason given.
        EXPECT_EQ(text ? std::nullopt : std::optional<std::string>(text.Why()), c.Defect) << c.Name;
        EXPECT_EQ(ini.KeyAnywhere("AllowedClients"), c.AllowedClientsAnywhere) << c.Name;
    }
    EXPECT_TRUE(TIniFile(PathOf("missing.ini")).ReadsAsText());
    EXPECT_FALSE(TIniFile(PathOf("missing.ini")).KeyAnywhere("AllowedClients"));
}

TEST_F(IniFileTest, UnwritableTargetsRaiseAndChangeNothing) {
    const std::string before = "[S]\r\nK=1\r\n";
    WriteFileBytes(PathOf(), before);
    try {
        // Written as it stands, this value would end the K line and open a section [T] with a key
        // of its own, so the write must throw and leave the file as it was.
        TIniFile(PathOf()).WriteString("S", "K", "1\r\n[T]\r\nX=2");
        ADD_FAILURE() << "a value with a line break was written";
    } catch (const EIniWriteError& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + PathOf());
    }
    EXPECT_EQ(ReadFileBytes(PathOf()), before);

    fs::create_directory(PathOf("folder.ini"));
    // These targets fail whatever the value is, and the message must name the path just as it was
    // given.
    for (const std::string& path :
         {PathOf("folder.ini"), PathOf("no-such-folder/Option.ini"), std::string()}) {
        try {
            TIniFile(path).WriteString("S", "K", "v");
            ADD_FAILURE() << "wrote to " << path;
        } catch (const EIniWriteError& error) {
            EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
        }
    }
    // A refused write must neither leave a file inside the folder nor create the missing parent.
    // Option.ini is there from the first half of the test.
    EXPECT_TRUE(fs::is_empty(PathOf("folder.ini")));
    EXPECT_FALSE(fs::exists(PathOf("no-such-folder")));
    EXPECT_EQ(FolderListing(folder_.Path()), (std::set<std::string>{"Option.ini", "folder.ini"}));
}

} // namespace
