#include "EmulatorTestSupport.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace emutest;

// The delays in the tests lean on this limit: 200 ms fits within it and 1100 ms does not. It also
// lies far enough below the 5000 ms default to tell which of the two was applied.
constexpr int kTimeoutMs = 800;

// Only COM1 leads to the simulator. COM2 names a path that does not exist, COM3 a regular file and
// COM4 a device that is no terminal, which gives three different obstacles to opening; higher
// numbers have no entry.
std::string IniFor(const fs::path& folder) {
    return "[Ports]\n"
           "COM1=" +
           (folder / "ttyCOM1").string() +
           "\n"
           "COM2=" +
           (folder / "missing-device").string() +
           "\n"
           "COM3=" +
           (folder / "plain-file").string() +
           "\n"
           "COM4=/dev/null\n"
           "[Serial]\n"
           "TimeoutMs=" +
           std::to_string(kTimeoutMs) + "\n";
}

bool Exists(const fs::path& path) {
    struct stat info {};
    // lstat looks at the link itself: the port is a symbolic link, and one whose terminal is gone
    // must still count as present when a test checks that it was removed.
    return ::lstat(path.c_str(), &info) == 0;
}

// A simulator with card 1F on it in a folder of its own, and the libraries loaded beside it.
class EmulatorSimulator : public testing::Test {
protected:
    void SetUp() override {
        WriteFileBytes(folder_.Path() / "plain-file", "not a terminal");
        simulator_ = Started(
            {SimulatorPath(), "--port", Port().string(), "--control", Socket().string(), "--card", "1F"},
            folder_.Path() / "simulator.log");
        // The child starts on its own time, so link and socket are awaited before anything uses
        // them. A fatal failure here keeps the test body from running, and the log shows what the
        // simulator reported.
        ASSERT_TRUE(WaitUntil([&] { return Exists(Port()) && Exists(Socket()); }))
            << ReadFileBytes(folder_.Path() / "simulator.log");
        libraries_ = std::make_unique<VendorLibraries>(folder_.Path(), IniFor(folder_.Path()));
        ASSERT_TRUE(libraries_->Loaded()) << libraries_->Error();
    }

    void TearDown() override {
        // The libraries go first: their destructor calls CLOSE_COM, and the device should still be
        // there at that moment.
        libraries_.reset();
        simulator_.reset();
    }

    fs::path Port() const { return folder_.Path() / "ttyCOM1"; }
    fs::path Socket() const { return folder_.Path() / "control.sock"; }
    std::string Ctl(const std::string& command) { return Control(Socket(), command); }
    VendorLibraries& Lib() { return *libraries_; }

    TempFolder folder_;
    std::unique_ptr<TChildProcess> simulator_;
    std::unique_ptr<VendorLibraries> libraries_;
};

TEST_F(EmulatorSimulator, OpenSucceedsOnlyWhereADeviceAnswers) {
    struct Case {
        std::int32_t port;
        bool opens;
    };
    for (const Case& c : {Case{1, true}, Case{2, false}, Case{3, false}, Case{4, false}, Case{0, false},
                          Case{10, false}, Case{-1, false}}) {
        SCOPED_TRACE("COM" + std::to_string(c.port));
        const std::int32_t code = Lib().OPEN_COM(c.port);
        EXPECT_EQ(code == 0, c.opens) << "code " << code;
        Lib().CLOSE_COM();
    }

    ASSERT_EQ(Ctl("unplug"), "OK");
    // Opening needs an answer from the device: with the simulator silent it ends in 20, the code
    // the card operations give on a timeout.
    EXPECT_EQ(Lib().OPEN_COM(1), 20);
    ASSERT_EQ(Ctl("plug"), "OK");
    EXPECT_EQ(Lib().OPEN_COM(1), 0);
}

TEST_F(EmulatorSimulator, CardOperationsNeedAnOpenPort) {
    const auto expectAllFail = [&] {
        EXPECT_EQ(Lib().myRFGuestCard("H1234567"), 4);
        // The empty text shows that ReadCardID ends the buffer with a NUL on failure too, since
        // ReadCardIdText fills it with other bytes beforehand.
        EXPECT_EQ(Lib().ReadCardIdText(), std::make_pair(4, std::string()));
        EXPECT_EQ(Lib().WriteCardXX("H1234567"), 4);
    };
    expectAllFail();
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    EXPECT_EQ(Lib().CLOSE_COM(), 0);
    EXPECT_EQ(Lib().CLOSE_COM(), 0);
    expectAllFail();
    // A failed opening leaves no port behind either.
    EXPECT_NE(Lib().OPEN_COM(2), 0);
    expectAllFail();
    EXPECT_EQ(Ctl("show"), "OK card 1F blank");
}

enum class Operation { Write, ReadId, Erase };

// One row: writtenBefore is put on card 1F through the library, then the control commands run,
// then the operation under test. showAfter is the simulator's own account, so a call that returns
// the right code but changes the card wrongly still fails.
struct CardCase {
    const char* name;
    std::vector<std::string> commands; // control commands after card 1F
    std::optional<std::string> writtenBefore;
    Operation operation;
    std::string argument;
    std::int32_t code;
    std::string showAfter;
};

// Test names carry the row; printing the raw bytes of the row helps nobody.
void PrintTo(const CardCase& row, std::ostream* out) {
    *out << row.name;
}

// SetUp runs for each row, so rows start from a blank card 1F and cannot influence one another.
class EmulatorCardOperation : public EmulatorSimulator, public testing::WithParamInterface<CardCase> {};

TEST_P(EmulatorCardOperation, AnswersAndLeavesTheCardAsExpected) {
    const CardCase& c = GetParam();
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    if (c.writtenBefore) {
        // Done before the commands, because a waiting "fail" code would be used up by this write,
        // and after "remove" there would be no card for it.
        ASSERT_EQ(Lib().myRFGuestCard(c.writtenBefore->c_str()), 0);
    }
    for (const std::string& command : c.commands) {
        ASSERT_EQ(Ctl(command), "OK") << command;
    }
    switch (c.operation) {
    case Operation::Write:
        EXPECT_EQ(Lib().myRFGuestCard(c.argument.c_str()), c.code);
        break;
    case Operation::ReadId: {
        const auto [code, id] = Lib().ReadCardIdText();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(id, c.code == 0 ? "1F" : "");
        break;
    }
    case Operation::Erase:
        EXPECT_EQ(Lib().WriteCardXX(c.argument.c_str()), c.code);
        break;
    }
    EXPECT_EQ(Ctl("show"), c.showAfter);
}

// Begins with H1234567, the code that the matching erase row passes. The row with "H12" on the
// card is refused with 24 although those three characters agree, because the card holds less than
// the whole code.
const std::string kGuestData = "H12345670102032403051407240306120012345678";

// Codes in the rows: 2 with no card on the device, 23 with an authcard, 24 for an erase whose code
// does not match; the state stays as it was in these cases. The injected 65538 is 65536 + 2, so a
// code squeezed into 16 bits would come back as 2 and pass for a missing card. -5 checks that the
// sign survives the way through simulator and library.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorCardOperation,
    testing::Values(
        CardCase{"WriteBlankCard", {}, {}, Operation::Write, kGuestData, 0, "OK card 1F guest " + kGuestData},
        CardCase{"WriteOverWrittenCard",
                 {},
                 "H7654321old",
                 Operation::Write,
                 kGuestData,
                 0,
                 "OK card 1F guest " + kGuestData},
        CardCase{"ReadBlankCard", {}, {}, Operation::ReadId, "", 0, "OK card 1F blank"},
        CardCase{
            "ReadWrittenCard", {}, kGuestData, Operation::ReadId, "", 0, "OK card 1F guest " + kGuestData},
        CardCase{"EraseOwnCard", {}, kGuestData, Operation::Erase, "H1234567", 0, "OK card 1F blank"},
        CardCase{"EraseOtherHotelsCard",
                 {},
                 kGuestData,
                 Operation::Erase,
                 "H7654321",
                 24,
                 "OK card 1F guest " + kGuestData},
        CardCase{"EraseWithLongerCodeThanTheCardHolds",
                 {},
                 "H12",
                 Operation::Erase,
                 "H1234567",
                 24,
                 "OK card 1F guest H12"},
        CardCase{"EraseBlankCard", {}, {}, Operation::Erase, "H1234567", 0, "OK card 1F blank"},
        CardCase{"WriteNoCard", {"remove"}, {}, Operation::Write, kGuestData, 2, "OK none"},
        CardCase{"ReadNoCard", {"remove"}, {}, Operation::ReadId, "", 2, "OK none"},
        CardCase{"EraseNoCard", {"remove"}, {}, Operation::Erase, "H1234567", 2, "OK none"},
        CardCase{"WriteAuthCard",
                 {"authcard H1234567"},
                 {},
                 Operation::Write,
                 kGuestData,
                 23,
                 "OK authcard H1234567"},
        CardCase{
            "ReadAuthCard", {"authcard H1234567"}, {}, Operation::ReadId, "", 23, "OK authcard H1234567"},
        CardCase{"EraseAuthCard",
                 {"authcard H1234567"},
                 {},
                 Operation::Erase,
                 "H1234567",
                 23,
                 "OK authcard H1234567"},
        CardCase{"InjectedCodeStopsTheWrite",
                 {"fail 17"},
                 {},
                 Operation::Write,
                 kGuestData,
                 17,
                 "OK card 1F blank"},
        CardCase{"InjectedCodeBeyondSixteenBits",
                 {"fail 65538"},
                 {},
                 Operation::ReadId,
                 "",
                 65538,
                 "OK card 1F blank"},
        CardCase{"InjectedNegativeCodeStopsTheErase",
                 {"fail -5"},
                 kGuestData,
                 Operation::Erase,
                 "H1234567",
                 -5,
                 "OK card 1F guest " + kGuestData}),
    CaseName());

TEST_F(EmulatorSimulator, InjectedCodeAnswersOnlyTheNextCardOperation) {
    ASSERT_EQ(Ctl("fail 12"), "OK");
    // Opening the port is no card operation and leaves the code waiting.
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    EXPECT_EQ(Lib().myRFGuestCard("H1"), 12);
    EXPECT_EQ(Lib().myRFGuestCard("H1"), 0);
    EXPECT_EQ(Ctl("show"), "OK card 1F guest H1");
}

// The literals are split because a hex escape takes in every hex digit that follows: "\x5C03"
// would be read as one escape, not as a backslash byte and "03". That backslash must come back
// unescaped. The empty text shows as "guest " with nothing after it, which differs from "blank".
TEST_F(EmulatorSimulator, GuestCardTextComesBackByteForByte) {
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    // GBK bytes (one with a backslash as its second byte), blanks, and the empty text.
    for (const std::string& text : {std::string("\xB7\xBF\xBC\xE4"
                                                "0102\x95\x5C"
                                                "03"),
                                    std::string("A B  C"), std::string()}) {
        ASSERT_EQ(Lib().myRFGuestCard(text.c_str()), 0);
        EXPECT_EQ(Ctl("show"), "OK card 1F guest " + text);
    }
    // A control byte would break the one-line answer, so it is shown escaped.
    ASSERT_EQ(Lib().myRFGuestCard("H1\n\x01"), 0);
    EXPECT_EQ(Ctl("show"), "OK card 1F guest H1\\x0A\\x01");
}

TEST_F(EmulatorSimulator, ReadCardIdGivesTheIdentifierTextAsGiven) {
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    // 99 characters and the closing NUL fill the caller's 100 bytes exactly.
    const std::string longest(99, '7');
    for (const std::string& id :
         {std::string("00000000000000FF"), std::string("-1"), std::string("1g!"), longest}) {
        ASSERT_EQ(Ctl("card " + id), "OK");
        // The identifier must stay within the caller's 100 bytes.
        std::vector<char> buffer(160, '\x7F');
        ASSERT_EQ(Lib().ReadCardID(buffer.data()), 0) << id;
        EXPECT_EQ(std::string(buffer.data()), id);
        // Bytes 100 to 159 are a guard zone; a library that cleared or filled more than 100 bytes
        // would disturb the 0x7F there.
        EXPECT_TRUE(std::all_of(buffer.begin() + 100, buffer.end(), [](char c) { return c == '\x7F'; }));
    }
    EXPECT_EQ(Ctl("card " + longest + "7"), "ERR identifier longer than 99 bytes");
    EXPECT_EQ(Ctl("show"), "OK card " + longest + " blank");
}

TEST_F(EmulatorSimulator, UnpluggedDeviceIsSilentUntilPluggedAgain) {
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    ASSERT_EQ(Ctl("unplug"), "OK");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Lib().myRFGuestCard("H1"), 20);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The limit comes from scRFwt.ini, not the 5000 ms default.
    EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs - 10));
    // With the limit at 800 ms the wait has to fall between 790 and 4000 ms; 5000 would mean the
    // ini value was not used.
    EXPECT_LT(waited, 4000ms);
    EXPECT_EQ(Lib().ReadCardIdText().first, 20);
    EXPECT_EQ(Lib().WriteCardXX("H1"), 20);
    // The write never reached the card, and is not carried out later either.
    EXPECT_EQ(Ctl("show"), "OK card 1F blank");

    ASSERT_EQ(Ctl("plug"), "OK");
    EXPECT_EQ(Ctl("show"), "OK card 1F blank");
    EXPECT_EQ(Lib().myRFGuestCard("H2"), 0);
    EXPECT_EQ(Lib().ReadCardIdText(), std::make_pair(0, std::string("1F")));
    EXPECT_EQ(Ctl("show"), "OK card 1F guest H2");
}

TEST_F(EmulatorSimulator, SlowDeviceAnswersWithinTheLimitOrTimesOut) {
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    ASSERT_EQ(Ctl("delay 200"), "OK");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Lib().myRFGuestCard("H1"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    // 1100 ms is beyond the limit: the caller gets 20 after about 800 ms, before the simulator's
    // answer is due.
    ASSERT_EQ(Ctl("delay 1100"), "OK");
    EXPECT_EQ(Lib().myRFGuestCard("H2"), 20);
    ASSERT_EQ(Ctl("delay 0"), "OK");
    // The late answer to the write must not be taken for the answer to the read.
    EXPECT_EQ(Lib().ReadCardIdText(), std::make_pair(0, std::string("1F")));
    // A real encoder finishes a write its caller gave up on.
    EXPECT_EQ(Ctl("show"), "OK card 1F guest H2");
}

struct AuthCase {
    const char* name;
    std::vector<std::string> commands;
    // Counts from zero, one less than the COM number: 0 is COM1, 1 the missing device of COM2, 2
    // the regular file of COM3, and 9 would be COM10.
    std::int32_t index;
    std::optional<std::string> hotelId; // empty: an error text is expected
};

// Test names carry the row; printing the raw bytes of the row helps nobody.
void PrintTo(const AuthCase& row, std::ostream* out) {
    *out << row.name;
}

class EmulatorAuthCard : public EmulatorSimulator, public testing::WithParamInterface<AuthCase> {};

TEST_P(EmulatorAuthCard, GivesTheHotelCodeOrAnErrorText) {
    const AuthCase& c = GetParam();
    for (const std::string& command : c.commands) {
        ASSERT_EQ(Ctl(command), "OK") << command;
    }
    // Called without OPEN_COM: ReadSysPasCard reaches the device by its index alone. It has no
    // separate code, so a failure must come back as a text that starts with "Error", not as null.
    const char* answer = Lib().ReadSysPasCard(c.index);
    ASSERT_NE(answer, nullptr);
    if (c.hotelId) {
        EXPECT_EQ(std::string(answer), *c.hotelId);
    } else {
        EXPECT_TRUE(std::string(answer).starts_with("Error")) << answer;
    }
}

// An empty {} as the last field means that an error text is expected. Unplugged sets the card
// first and then cuts the device off, so the failure does not come from a missing card. INT32_MAX
// has no successor in 32 bits; turning the index into a COM number by adding 1 would overflow
// unless the range is checked before.
INSTANTIATE_TEST_SUITE_P(Cases, EmulatorAuthCard,
                         testing::Values(AuthCase{"AuthCard", {"authcard H1234567"}, 0, "H1234567"},
                                         AuthCase{"GbkHotelCode",
                                                  {"authcard \xBE\xC6\xB5\xEA"
                                                   "01"},
                                                  0,
                                                  "\xBE\xC6\xB5\xEA"
                                                  "01"},
                                         AuthCase{"GuestCard", {}, 0, {}},
                                         AuthCase{"NoCard", {"remove"}, 0, {}},
                                         AuthCase{"Unplugged", {"authcard H1234567", "unplug"}, 0, {}},
                                         AuthCase{"InjectedCode", {"authcard H1234567", "fail 22"}, 0, {}},
                                         AuthCase{"NoSelection", {"authcard H1234567"}, -1, {}},
                                         AuthCase{"MissingDevice", {"authcard H1234567"}, 1, {}},
                                         AuthCase{"NotATerminal", {"authcard H1234567"}, 2, {}},
                                         AuthCase{"BeyondCom9", {"authcard H1234567"}, 9, {}},
                                         AuthCase{"LargestIndex", {"authcard H1234567"}, INT32_MAX, {}}),
                         CaseName());

TEST_F(EmulatorSimulator, AuthCardTextStaysValidUntilTheSameThreadCallsAgain) {
    ASSERT_EQ(Ctl("authcard HOTEL-A"), "OK");
    // The port opened by the other library does not stand in the way.
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    // This pointer is kept, not copied, and read again after another thread has made its own
    // calls.
    const char* first = Lib().ReadSysPasCard(0);
    ASSERT_EQ(std::string(first), "HOTEL-A");

    std::string other;
    // The thread is joined at once, so its calls do not overlap with those of the test; what is
    // tested is that they leave the first text alone. The answer is copied inside the thread,
    // because its text need not outlive that thread.
    std::thread([&] {
        EXPECT_EQ(Ctl("authcard HOTEL-B"), "OK");
        other = Lib().ReadSysPasCard(0);
        Lib().ReadSysPasCard(-1);
    }).join();
    EXPECT_EQ(other, "HOTEL-B");
    EXPECT_EQ(std::string(first), "HOTEL-A");
    EXPECT_EQ(Lib().ReadCardIdText().first, 23);
}

TEST_F(EmulatorSimulator, CallsFromManyThreadsEachGetTheirOwnAnswer) {
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads with 25 rounds of a write and a read make 200 calls over one open port. An
    // answer handed to the wrong caller can show as a wrong code or a wrong identifier.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string data = "H" + std::to_string(t);
            for (int i = 0; i < 25; ++i) {
                if (Lib().myRFGuestCard(data.c_str()) != 0 ||
                    Lib().ReadCardIdText() != std::make_pair(0, std::string("1F"))) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    // Which thread wrote last is open, so the digit after H is not checked.
    EXPECT_TRUE(Ctl("show").starts_with("OK card 1F guest H"));
}

TEST_F(EmulatorSimulator, ReopeningThePortNeverWearsTheDeviceOut) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Lib().OPEN_COM(1), 0) << "opening " << i;
        ASSERT_EQ(Lib().CLOSE_COM(), 0);
    }
    // With every client gone the simulator must wait, not spin on a hung-up terminal.
    const auto before = simulator_->CpuTime();
    std::this_thread::sleep_for(500ms);
    // A process that spins would use close to 500 ms of processor time in this span; one that
    // waits uses next to nothing, and 100 ms leaves some room.
    EXPECT_LT(simulator_->CpuTime() - before, 100ms);
    EXPECT_TRUE(simulator_->Running());
    ASSERT_EQ(Lib().OPEN_COM(1), 0);
    EXPECT_EQ(Lib().myRFGuestCard("H1"), 0);
}

struct ControlCase {
    const char* command;
    const char* answer;
};

// The rows share one simulator and run in order, each on a connection of its own, so the order is
// part of the test: a show row checks what the rows before it did. "card\t2B  " covers a tab as
// separator and blanks at the end. 99999999999 does not fit in 32 bits, and 600001 is one past the
// upper bound of delay. The last show checks that the refused commands left card 2B in place.
TEST_F(EmulatorSimulator, ControlCommandsAnswerOneLineEach) {
    for (const ControlCase& c : {
             ControlCase{"show", "OK card 1F blank"},
             ControlCase{"authcard H1234567", "OK"},
             ControlCase{"show", "OK authcard H1234567"},
             ControlCase{"remove", "OK"},
             ControlCase{"show", "OK none"},
             ControlCase{"card\t2B  ", "OK"},
             ControlCase{"show", "OK card 2B blank"},
             ControlCase{"fail 7", "OK"},
             ControlCase{"delay 0", "OK"},
             ControlCase{"unplug", "OK"},
             ControlCase{"plug", "OK"},
             ControlCase{"", "ERR empty command"},
             ControlCase{"bogus", "ERR unknown command: bogus"},
             ControlCase{"SHOW", "ERR unknown command: SHOW"},
             ControlCase{"card", "ERR usage: card HEXID"},
             ControlCase{"card 1 2", "ERR usage: card HEXID"},
             ControlCase{"authcard", "ERR usage: authcard HOTELID"},
             ControlCase{"show all", "ERR usage: show"},
             ControlCase{"unplug now", "ERR usage: unplug"},
             ControlCase{"fail", "ERR usage: fail CODE"},
             ControlCase{"fail 0", "ERR CODE must be a non-zero 32-bit integer"},
             ControlCase{"fail x", "ERR CODE must be a non-zero 32-bit integer"},
             ControlCase{"fail 99999999999", "ERR CODE must be a non-zero 32-bit integer"},
             ControlCase{"delay -1", "ERR MS must be a whole number from 0 to 600000"},
             ControlCase{"delay 1.5", "ERR MS must be a whole number from 0 to 600000"},
             ControlCase{"delay 600001", "ERR MS must be a whole number from 0 to 600000"},
             ControlCase{"show", "OK card 2B blank"},
         }) {
        EXPECT_EQ(Ctl(c.command), c.answer) << "command: " << c.command;
    }
}

TEST_F(EmulatorSimulator, ControlStreamIsSplitIntoLinesWhateverArrivesTogether) {
    ControlConnection connection(Socket());
    ASSERT_TRUE(connection.Connected());
    connection.SendRaw("show\r\nremove\nsh");
    EXPECT_EQ(connection.ReadLine(), "OK card 1F blank");
    EXPECT_EQ(connection.ReadLine(), "OK");
    connection.SendRaw("ow\n");
    EXPECT_EQ(connection.ReadLine(), "OK none");
    // An overlong line gets one error and the connection goes on.
    connection.SendRaw(std::string(10000, 'x') + "\ncard 3C\n");
    EXPECT_EQ(connection.ReadLine(), "ERR line longer than 4096 bytes");
    EXPECT_EQ(connection.ReadLine(), "OK");
    // Binary garbage is just an unknown command.
    connection.SendRaw(std::string("\xA5\x00\x01\xFF", 4) + "\n");
    EXPECT_TRUE(connection.ReadLine().value_or("").starts_with("ERR unknown command"));
    EXPECT_EQ(Ctl("show"), "OK card 3C blank");
}

TEST_F(EmulatorSimulator, ControlClientModeSendsCommandsAndReportsTheAnswer) {
    const fs::path scratch = folder_.Path();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    };
    const std::string sim = SimulatorPath();
    const std::string socket = Socket().string();
    // Exit codes: 0 for an OK answer, 1 for an ERR answer, 2 when the socket cannot be reached.
    // The first row changes the card that the second one shows.
    for (const Case& c : {Case{{sim, "--send", socket, "card", "2B"}, 0, "OK\n"},
                          Case{{sim, "--send", socket, "show"}, 0, "OK card 2B blank\n"},
                          Case{{sim, "--send", socket, "bogus"}, 1, "ERR unknown command: bogus\n"},
                          Case{{sim, "--send", (scratch / "nowhere.sock").string(), "show"}, 2, ""}}) {
        const TProgramRun run = RunProgram(c.args.front(), {c.args.begin() + 1, c.args.end()}, 10s);
        EXPECT_EQ(run.ExitCode, c.exitCode) << c.args.back();
        // An empty output means the text is not checked. Out and Err are joined, so the stream an
        // answer goes to does not matter.
        if (!c.output.empty()) {
            EXPECT_EQ(run.Out + run.Err, c.output);
        }
    }
}

// Starting and stopping, without the fixture's simulator.
class EmulatorSimulatorLifecycle : public testing::Test {
protected:
    fs::path Path(const std::string& name) const { return folder_.Path() / name; }
    std::unique_ptr<TChildProcess> Start(std::vector<std::string> args) {
        args.insert(args.begin(), SimulatorPath());
        return Started(args, Path("simulator.log"));
    }

    TempFolder folder_;
};

TEST_F(EmulatorSimulatorLifecycle, StopSignalsEndCleanlyAndRemoveLinkAndSocket) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        auto simulator = Start({"--port", Path("ttyCOM1"), "--control", Path("control.sock")});
        ASSERT_TRUE(WaitUntil([&] { return Exists(Path("ttyCOM1")) && Exists(Path("control.sock")); }));
        ASSERT_EQ(Control(Path("control.sock"), "show"), "OK none");
        ASSERT_EQ(::kill(simulator->Pid(), signal), 0);
        // Exit code 0 shows that the signal was handled; by default SIGTERM and SIGINT would kill
        // the process.
        EXPECT_EQ(simulator->WaitForExit(5s), 0) << ReadFileBytes(Path("simulator.log"));
        EXPECT_FALSE(Exists(Path("ttyCOM1")));
        EXPECT_FALSE(Exists(Path("control.sock")));
    }
}

TEST_F(EmulatorSimulatorLifecycle, StaleLinkAndSocketOfAKilledSimulatorAreReplaced) {
    ASSERT_EQ(::symlink("/dev/pts/nonexistent", Path("ttyCOM1").c_str()), 0);
    {
        // A socket file nobody listens on, as a killed simulator leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, Path("control.sock").c_str(), sizeof address.sun_path - 1);
        // bind creates the socket file, and close leaves it in the folder without a listener.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto simulator = Start({"--port", Path("ttyCOM1"), "--control", Path("control.sock"), "--card", "AB"});
    // Existence proves nothing here, because both names were there before the start. Only an
    // answer that names card AB shows that the new simulator has taken over the socket.
    ASSERT_TRUE(WaitUntil([&] { return Control(Path("control.sock"), "show") == "OK card AB blank"; }))
        << ReadFileBytes(Path("simulator.log"));
    VendorLibraries libraries(folder_.Path(), "[Ports]\nCOM1=" + Path("ttyCOM1").string() + "\n");
    ASSERT_TRUE(libraries.Loaded()) << libraries.Error();
    ASSERT_EQ(libraries.OPEN_COM(1), 0);
    EXPECT_EQ(libraries.ReadCardIdText(), std::make_pair(0, std::string("AB")));
}

TEST_F(EmulatorSimulatorLifecycle, BadStartsEndWithAnErrorAndLeaveNothingBehind) {
    WriteFileBytes(Path("plain-file"), "keep me");
    const std::string port = Path("ttyCOM1").string();
    const std::string socket = Path("control.sock").string();
    // The rows in order: no options, an option without its value, no --port, an unknown option, an
    // identifier of 100 characters (one over the limit), a delay that is no number, a regular file
    // in place of the link, then in place of the socket, and a folder that does not exist.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"--port"},
             {"--control", socket},
             {"--port", port, "--bogus", "x"},
             {"--port", port, "--control", socket, "--card", std::string(100, 'F')},
             {"--port", port, "--control", socket, "--delay", "soon"},
             {"--port", Path("plain-file").string(), "--control", socket},
             {"--port", port, "--control", Path("plain-file").string()},
             {"--port", Path("no-such-folder/ttyCOM1").string(), "--control", socket},
         }) {
        auto simulator = Start(args);
        const auto exitCode = simulator->WaitForExit(5s);
        ASSERT_TRUE(exitCode.has_value());
        EXPECT_NE(*exitCode, 0) << ReadFileBytes(Path("simulator.log"));
        // Matters for rows where only one of the two paths is bad: the half that could be set up
        // must not remain.
        EXPECT_FALSE(Exists(Path("ttyCOM1")));
        EXPECT_FALSE(Exists(Path("control.sock")));
        EXPECT_EQ(ReadFileBytes(Path("plain-file")), "keep me");
    }
}

// Under its unit the simulator's standard error is the journal (JOURNAL_STREAM names it): each line then
// begins with its syslog level; anywhere else lines stay plain.
TEST_F(EmulatorSimulatorLifecycle, LinesCarryTheirLevelOnlyWhenStandardErrorIsTheJournal) {
    WriteFileBytes(Path("plain-file"), "keep me");
    const std::string port = Path("ttyCOM1").string();
    const std::string socket = Path("control.sock").string();
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        bool Runs;                                              // stopped by SIGTERM once it serves
        std::vector<std::pair<std::string, std::string>> Lines; // level and the line's start
    } rows[] = {
        {"a start and a stop",
         {"--port", port, "--control", socket},
         true,
         {{"<6>", "rf-encoder-sim: serial device " + port + " -> "}, {"<6>", "rf-encoder-sim: stopped"}}},
        {"a port that is a plain file",
         {"--port", Path("plain-file").string(), "--control", socket},
         false,
         {{"<3>", "rf-encoder-sim: " + Path("plain-file").string() + " exists and is not a symbolic link"}}},
        {"a wrong command line",
         {"--port", port, "--bogus"},
         false,
         {{"<3>", "rf-encoder-sim: unknown option '--bogus'"}, {"<3>", "Try 'rf-encoder-sim --help'"}}},
    };
    const char* const inherited = std::getenv("JOURNAL_STREAM");
    const std::string inheritedValue = inherited != nullptr ? inherited : "";
    unsetenv("JOURNAL_STREAM"); // the child's own must be the only one
    for (const bool journal : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.Name) + (journal ? ", in the journal" : ", elsewhere"));
            const fs::path output = Path("simulator.log");
            WriteFileBytes(output, ""); // truncated, not replaced, by the start: its inode stays
            struct stat status {};
            ASSERT_EQ(::stat(output.c_str(), &status), 0);
            std::vector<std::string> environment;
            if (journal) {
                // systemd gives JOURNAL_STREAM as device:inode of the journal stream. Naming the
                // log file's own numbers makes the child's standard error pass for the journal,
                // with no journal needed.
                environment.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                                      std::to_string(status.st_ino));
            }
            std::vector<std::string> args = row.Args;
            TChildProcess simulator(SimulatorPath(), args, environment, {}, output.string());
            if (row.Runs) {
                ASSERT_TRUE(WaitUntil([&] { return Exists(Path("ttyCOM1")); })) << ReadFileBytes(output);
                simulator.Signal(SIGTERM);
            }
            ASSERT_TRUE(simulator.WaitForExit(5s).has_value());
            const std::string text = ReadFileBytes(output);
            std::vector<std::string> lines;
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t end = text.find('\n', start);
                // Without a final newline end is npos; the length is then larger than what is
                // left, and substr stops at the end of the text.
                lines.push_back(text.substr(start, end - start));
                start = end == std::string::npos ? text.size() : end + 1;
            }
            ASSERT_EQ(lines.size(), row.Lines.size()) << text;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                // Outside the journal the expected start has no level, so a line that carried one
                // would not match.
                const std::string begins = (journal ? row.Lines[i].first : "") + row.Lines[i].second;
                EXPECT_EQ(lines[i].substr(0, begins.size()), begins) << text;
            }
        }
    }
    if (inherited != nullptr) {
        setenv("JOURNAL_STREAM", inheritedValue.c_str(), 1);
    }
}

TEST_F(EmulatorSimulatorLifecycle, SecondSimulatorOnALiveSocketIsRefused) {
    auto first = Start({"--port", Path("ttyCOM1"), "--control", Path("control.sock"), "--card", "1F"});
    ASSERT_TRUE(WaitUntil([&] { return Exists(Path("ttyCOM1")) && Exists(Path("control.sock")); }));
    const fs::path secondLog = Path("second.log");
    // The port differs and only the socket is shared, so the refusal has to come from the live
    // socket.
    const auto second =
        Started({SimulatorPath(), "--port", Path("ttyCOM2"), "--control", Path("control.sock")}, secondLog);
    // A second simulator that is still running gives no exit code; value_or turns that into 0 and
    // the check fails.
    EXPECT_NE(second->WaitForExit(5s).value_or(0), 0);
    EXPECT_FALSE(Exists(Path("ttyCOM2")));
    // Still card 1F: the refused start neither took over nor removed the socket of the first. The
    // stale socket in the earlier test is replaced because nobody listens on it.
    EXPECT_EQ(Control(Path("control.sock"), "show"), "OK card 1F blank");
}

} // namespace
