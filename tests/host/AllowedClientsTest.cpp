/*
 * Checks which IPv4 addresses an allowed-clients list admits and how often a refused address is
 * logged. The first tests hand list text straight to TAllowedClients and ask about single
 * addresses. The last one takes the longer path: it puts something at the Option.ini path, loads
 * it through TSysOption and builds the list from three results, namely the text, whether the key
 * is in the file, and whether reading failed. An empty list means everyone or nobody depending on
 * the last two, so they must travel along with the text.
 */
#include "host/AllowedClientsUnit.h"
#include "settings/SysOptionUnit.h"
#include "TempFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t Address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

struct TListRow {
    const char* text;
    std::vector<uint32_t> admitted;
    std::vector<uint32_t> refused;
    std::vector<std::string> malformed;
};

TEST(AllowedClientsTest, AdmitsTheNamedAddressesAndNetworksAndNothingByAccident) {
    const uint32_t host = Address(192, 168, 1, 10);
    const uint32_t inNet = Address(10, 0, 0, 77);
    const uint32_t outside = Address(10, 0, 1, 1);
    const std::vector<TListRow> rows = {
        {"", {host, inNet, outside, 0}, {}, {}},
        {" \t ", {host, outside}, {}, {}},
        {"192.168.1.10, 10.0.0.0/24", {host, inNet}, {outside, Address(192, 168, 1, 11)}, {}},
        {"10.0.0.5/24", {inNet}, {outside}, {}},  // host bits are masked off
        {"0.0.0.0/0", {host, outside}, {}, {}},   // a network of every address
        {",192.168.1.10,,", {host}, {inNet}, {}}, // empty entries are no entries
        {"192.168.1.10, 10.0.0.0/33", {host}, {inNet}, {"10.0.0.0/33"}},
        {"bogus", {}, {host, inNet, 0}, {"bogus"}}, // nothing read: nobody admitted
        {"256.1.1.1, 1.2.3, 1.2.3.4.5, 01234.1.1.1, 1.2.3.4/, 1.2.3.4/-1, +1.2.3.4",
         {},
         {Address(1, 2, 3, 4), host},
         {"256.1.1.1", "1.2.3", "1.2.3.4.5", "01234.1.1.1", "1.2.3.4/", "1.2.3.4/-1", "+1.2.3.4"}},
    };
    for (const TListRow& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\"");
        const TAllowedClients allowed(row.text);
        for (const uint32_t address : row.admitted) {
            EXPECT_TRUE(allowed.Admits(address)) << Ipv4Text(address);
        }
        for (const uint32_t address : row.refused) {
            EXPECT_FALSE(allowed.Admits(address)) << Ipv4Text(address);
        }
        // Compares text and order, so bad entries are reported as written, without the blanks
        // around them.
        EXPECT_EQ(allowed.Malformed(), row.malformed);
    }
}

// The second argument says that the key is present. With it, blanks or bare commas admit nobody;
// without it, the same emptiness admits everyone.
TEST(AllowedClientsTest, AnEmptyListAdmitsEveryoneOnlyWithoutTheKey) {
    const uint32_t host = Address(192, 168, 1, 10);
    for (const char* text : {"", " \t ", ",,"}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        const TAllowedClients present(text, true);
        EXPECT_FALSE(present.Admits(host));
        EXPECT_TRUE(present.EmptyButPresent());
    }
    EXPECT_TRUE(TAllowedClients("", false).Admits(host));
    EXPECT_FALSE(TAllowedClients("", false).EmptyButPresent());
    EXPECT_FALSE(TAllowedClients("bogus", true).EmptyButPresent()); // named in the log as unreadable instead
}

// Passes the times in, so no waiting is needed. The refusals at 1 s and 59 s must not restart the
// minute, or the call at 60 s would stay silent; that call does start a new one, which covers 90
// s. The last call goes back to 61 s for the other address, exactly a minute after its own first
// entry, which shows that each address has its own clock.
TEST(RefusalLogTest, LogsEachAddressAtMostOncePerMinute) {
    TRefusalLog refusals;
    const auto start = TRefusalLog::TClock::now();
    const uint32_t a = Address(10, 0, 0, 1);
    const uint32_t b = Address(10, 0, 0, 2);
    EXPECT_TRUE(refusals.ShouldLog(a, start));
    EXPECT_FALSE(refusals.ShouldLog(a, start + 1s));
    EXPECT_TRUE(refusals.ShouldLog(b, start + 1s));
    EXPECT_FALSE(refusals.ShouldLog(a, start + 59s));
    EXPECT_TRUE(refusals.ShouldLog(a, start + 60s));
    EXPECT_FALSE(refusals.ShouldLog(a, start + 90s));
    EXPECT_TRUE(refusals.ShouldLog(b, start + 61s));
}

} // namespace

namespace {

// A list longer than the value limit of the other keys, ending in an entry that a cut at 2047 bytes would
// turn into another: "10.0.0.60" into "10.0.0.6".
std::string LongList() {
    // The first entry has 8 bytes and each further one 16, so 126 rounds give 2024. Padding with
    // blanks to 2038 and adding the 10 bytes of the last entry makes 2048, so a cut at 2047 loses
    // just the final 0.
    std::string list = "10.0.0.5";
    while (list.size() + 16 <= 2038) {
        list += ",192.168.200.200";
    }
    list.resize(2038, ' ');
    return list + ",10.0.0.60";
}

enum class TFileKind { Text, Fifo, DanglingLink, Folder };

// Option.ini as a careless editor leaves it: whatever the file holds, a list that reading leaves empty never
// admits everyone while an AllowedClients line is in the file; a list is never cut into one that admits
// others; a file that stands there but cannot be read admits nobody.
TEST(AllowedClientsTest, OptionIniThatLeavesTheListEmptyAdmitsNobodyWhileTheKeyIsInTheFile) {
    const uint32_t named = Address(10, 0, 0, 5);
    const uint32_t other = Address(10, 0, 0, 6);
    // Kind comes last with a default, so that rows with a text file can leave it out.
    const struct {
        const char* Name;
        // Contents with NUL bytes need an explicit length, since a plain literal would end at the
        // first NUL. The UTF-16 literal is split before digits because a NUL escape followed by a
        // digit would be read as one longer octal escape.
        std::string Content;
        std::string Read;
        bool AdmitsNamed;
        bool AdmitsOther;
        TFileKind Kind = TFileKind::Text;
    } cases[] = {
        {"no key", "[SysOption]\r\nDoorlockPortNo=9000\r\n", "", true, true},
        {"the key", "[SysOption]\r\nAllowedClients=10.0.0.5\r\n", "10.0.0.5", true, false},
        {"byte-order mark first", "\xEF\xBB\xBF[SysOption]\r\nAllowedClients=10.0.0.5\r\n", "10.0.0.5", true,
         false},
        {"in a second [SysOption]",
         "[SysOption]\r\nDoorlockPortNo=9000\r\n[DoorlockOption]\r\n[sysoption]\r\n"
         "AllowedClients=10.0.0.5\r\n",
         "10.0.0.5", true, false},
        {"an earlier empty line", "[SysOption]\r\nAllowedClients=\r\nAllowedClients=10.0.0.5\r\n", "", false,
         false},
        {"empty", "[SysOption]\r\nAllowedClients=\r\n", "", false, false},
        {"only in another section", "[DoorlockOption]\r\nAllowedClients=10.0.0.5\r\n", "", false, false},
        {"after a NUL byte", std::string("[SysOption]\r\n\0AllowedClients=10.0.0.5\r\n", 39), "", false,
         false},
        {"UTF-16",
         std::string(
             "\xFF\xFE[\0S\0y\0s\0O\0p\0t\0i\0o\0n\0]\0\r\0\n\0A\0l\0l\0o\0w\0e\0d\0C\0l\0i\0e\0n\0t\0s\0"
             "=\0"
             "1\0"
             "0\0.\0"
             "0\0.\0"
             "0\0.\0"
             "5\0\r\0\n\0",
             78),
         "", false, false},
        {"longer than 2047 bytes", "[SysOption]\r\nAllowedClients=" + LongList() + "\r\n", LongList(), true,
         false},
        {"a FIFO", "", "", false, false, TFileKind::Fifo},
        {"a dangling symbolic link", "", "", false, false, TFileKind::DanglingLink},
        {"a folder", "", "", false, false, TFileKind::Folder},
    };
    // Each case gets a new folder, so nothing left at the path by one case can affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder folder;
        const auto path = folder.Path() / "Option.ini";
        switch (c.Kind) {
        case TFileKind::Text:
            WriteFileBytes(path, c.Content);
            break;
        case TFileKind::Fifo:
            // Opening a FIFO for reading normally waits for a writer, and none comes here, so
            // loading has to return without one.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case TFileKind::DanglingLink:
            // The target is never created: the name is there, but following it leads nowhere.
            std::filesystem::create_symlink(folder.Path() / "gone.ini", path);
            break;
        case TFileKind::Folder:
            std::filesystem::create_directory(path);
            break;
        }
        TSysOption option(path.string());
        option.LoadFromFile();
        EXPECT_EQ(option.AllowedClients.Get(), c.Read);
        // A text file counts as read even when its bytes make no sense as settings, as with
        // UTF-16. Only the three other kinds must report a problem.
        const bool unread = !option.ReadProblem.Get().empty();
        EXPECT_EQ(unread, c.Kind != TFileKind::Text) << option.ReadProblem.Get();
        const TAllowedClients allowed(option.AllowedClients.Get(), option.AllowedClientsInFile.Get(), unread);
        EXPECT_EQ(allowed.Admits(named), c.AdmitsNamed);
        EXPECT_EQ(allowed.Admits(other), c.AdmitsOther);
        // No case holds a malformed entry, so a refusal of the named address must be explained by
        // one of these two states. For a readable file that is EmptyButPresent, even if the key
        // stands in another section or behind a NUL byte.
        EXPECT_EQ(allowed.EmptyButPresent() || allowed.Unknown(), !c.AdmitsNamed);
        EXPECT_EQ(allowed.Unknown(), unread);
    }
}

} // namespace
