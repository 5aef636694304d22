/*
 * Checks that damaged or foreign bytes on the serial line neither trigger an action nor pass for
 * an answer, in both directions. One group starts the simulator as a child process, writes noise
 * to its port, then reads the replies and asks the control socket for the card's state. The other
 * group loads the libraries against a FakeDevice, whose thread parses requests on a
 * pseudo-terminal and writes back whatever bytes a responder function returns. There the device
 * must exist first, because its terminal path goes into the ini text given to the libraries, and
 * OPEN_COM must succeed before a card call can be judged.
 */
#include "EmulatorTestSupport.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace emutest;
using Bytes = std::vector<std::uint8_t>;

// The C++ standard fixes the mt19937 sequence, so a given seed yields the same bytes on every run
// and a failing row can be reproduced. Only the low eight bits of each draw are kept.
Bytes RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

Bytes Concat(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The division rounds down, so 9 bytes give the first 4. Applied to an encoded frame, it leaves a
// valid beginning with no checksum or end byte.
Bytes FirstHalf(const Bytes& bytes) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
}

// Counts back from the end: 1 is the last byte (a frame's end byte), 2 the one before it (part of
// the checksum). fromEnd must lie between 1 and the size, otherwise the index falls outside the
// vector.
Bytes Flip(Bytes bytes, std::size_t fromEnd) {
    bytes[bytes.size() - fromEnd] ^= 0x40;
    return bytes;
}

// --- Garbage sent to the simulator ------------------------------------------------------------

struct NoiseCase {
    const char* name;
    Bytes noise;
};

// Test names carry the row; printing the raw bytes of the row helps nobody.
void PrintTo(const NoiseCase& row, std::ostream* out) {
    *out << row.name;
}

// A complete, valid write request that the rows below damage. If the simulator accepted a damaged
// copy, the card would no longer be reported as blank.
const Bytes kEvilWrite = Encode(rfwire::Command::WriteGuestCard, 0x31, "EVIL");

class EmulatorSimulatorNoise : public testing::TestWithParam<NoiseCase> {
protected:
    void SetUp() override {
        simulator_ = Started(
            {SimulatorPath(), "--port", Port().string(), "--control", Socket().string(), "--card", "1F"},
            folder_.Path() / "simulator.log");
        // The child creates its port link and control socket some time after it starts, so a test
        // that opened them at once could fail for lack of them.
        ASSERT_TRUE(WaitUntil([&] { return fs::is_symlink(Port()) && fs::exists(Socket()); }));
    }

    fs::path Port() const { return folder_.Path() / "ttyCOM1"; }
    fs::path Socket() const { return folder_.Path() / "control.sock"; }

    TempFolder folder_;
    // Declared after folder_ so that it is destroyed first: the child object goes before the
    // folder holding its port, socket and log.
    std::unique_ptr<TChildProcess> simulator_;
};

TEST_P(EmulatorSimulatorNoise, IsIgnoredAndTheNextRequestIsAnswered) {
    RawTerminal line(Port());
    ASSERT_TRUE(line.Valid());
    // The noise and both requests go out back to back, with no pause that would let the simulator
    // tell by timing where the noise ends.
    line.Write(GetParam().noise);
    line.Write(Encode(rfwire::Command::Ping, 0x42));
    line.Write(Encode(rfwire::Command::ReadCardId, 0x43));

    // The only answers are those to the two valid requests: the noise made the device do nothing.
    const std::vector<rfwire::Frame> replies = line.ReadFrames(3, 1500ms);
    ASSERT_EQ(replies.size(), 2u) << ReadFileBytes(folder_.Path() / "simulator.log");
    EXPECT_EQ(replies[0].sequence, 0x42);
    EXPECT_EQ(replies[0].command, 'P' | rfwire::kReplyFlag);
    EXPECT_EQ(replies[1].sequence, 0x43);
    EXPECT_EQ(replies[1].data, rfwire::EncodeResult(0, "1F"));
    EXPECT_TRUE(simulator_->Running());
    // Replies alone would not reveal a silent write, so the card's state is checked too.
    EXPECT_EQ(Control(Socket(), "show"), "OK card 1F blank");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorSimulatorNoise,
    testing::Values(NoiseCase{"RandomBytes", RandomBytes(8192, 7)},
                    NoiseCase{"CutOffFrame", FirstHalf(kEvilWrite)},
                    NoiseCase{"WrongChecksum", Flip(kEvilWrite, 2)},
                    NoiseCase{"WrongEndByte", Flip(kEvilWrite, 1)},
                    NoiseCase{"LengthBeyondAnyFrame", Bytes{0xA5, 0xFF, 0xFF, 'W', 0x31, 'E', 'V'}},
                    NoiseCase{"RepliesInsteadOfRequests", EncodeReply('W', 0x31, rfwire::EncodeResult(0))}),
    CaseName());

// TEST_F on a parameterized fixture runs once, outside the rows above. Its body must not call
// GetParam(), as no row is set.
TEST_F(EmulatorSimulatorNoise, UnknownCommandIsAnsweredAsACommandFormatError) {
    RawTerminal line(Port());
    ASSERT_TRUE(line.Valid());
    // 'Z' goes in as a raw command byte in an otherwise well-formed frame. Such a frame gets an
    // error reply with the same command byte plus the reply flag, unlike noise, which gets none.
    line.Write(*rfwire::EncodeFrame({'Z', 0x50, "??"}));
    const std::vector<rfwire::Frame> replies = line.ReadFrames(1, 2000ms);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, 'Z' | rfwire::kReplyFlag);
    EXPECT_EQ(replies[0].data, rfwire::EncodeResult(15));
}

TEST_F(EmulatorSimulatorNoise, CutOffFrameAheadOfTheLibraryDoesNotStopIt) {
    {
        // The inner scope ends this terminal object's life before the library opens the same port,
        // so the half frame sits directly ahead of the library's first request.
        RawTerminal line(Port());
        ASSERT_TRUE(line.Valid());
        line.Write(FirstHalf(kEvilWrite));
    }
    VendorLibraries libraries(folder_.Path(),
                              "[Ports]\nCOM1=" + Port().string() + "\n[Serial]\nTimeoutMs=800\n");
    ASSERT_TRUE(libraries.Loaded()) << libraries.Error();
    ASSERT_EQ(libraries.OPEN_COM(1), 0);
    EXPECT_EQ(libraries.myRFGuestCard("H1"), 0);
    EXPECT_EQ(Control(Socket(), "show"), "OK card 1F guest H1");
}

// --- Garbage answered to the libraries by a fake device on the test's own terminal -------------

using Responder = std::function<Bytes(const rfwire::Frame& request)>;

// Owns both ends of a pseudo-terminal and a thread that plays the device on the master end. Once
// the thread runs, master_ is used only under mutex_, so HangUp can be called from the test while
// requests are being served.
class FakeDevice {
public:
    explicit FakeDevice(Responder responder) : responder_(std::move(responder)) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // On failure the object stays usable but inert: SlavePath() is empty and no thread runs. A
        // master that was opened is still closed by the destructor through HangUp.
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            return;
        }
        char name[256] = {};
        ::ptsname_r(master_, name, sizeof name);
        slavePath_ = name;
        // Held open so the terminal outlives the library's openings.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Raw mode turns off echo, line buffering and character translation, which would otherwise
        // alter binary frames or send them back.
        termios settings{};
        ::tcgetattr(slave_, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(slave_, TCSANOW, &settings);
        // Started last, when the descriptors and the path are already set, since the thread reads
        // members without further setup.
        thread_ = std::thread([this] { Serve(); });
    }
    // The thread holds this object's address and the descriptors have one owner, so the object may
    // be neither copied nor moved.
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;
    ~FakeDevice() {
        // The order matters: the flag ends the loop, the join waits for the last pass, and only
        // then are the descriptors closed. joinable() is false when the constructor gave up early,
        // and joining then would throw.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        HangUp();
        if (slave_ >= 0) {
            ::close(slave_);
        }
    }

    const std::string& SlavePath() const { return slavePath_; }

    // As if the cable were cut: the library's side of the line hangs up.
    void HangUp() {
        std::lock_guard lock(mutex_);
        if (master_ >= 0) {
            ::close(master_);
            // Marks the line as gone: Serve returns on its next pass, and a second HangUp, such as
            // the one from the destructor, does nothing.
            master_ = -1;
        }
    }

private:
    void Serve() {
        // Lives outside the loop so that a request split over several reads is still put together.
        rfwire::FrameParser parser;
        while (!stop_) {
            // Held for the whole pass, from poll to the last write, so HangUp cannot close the
            // descriptor in the middle of one. The lock is released at the end of each pass, also
            // on continue.
            std::lock_guard lock(mutex_);
            if (master_ < 0) {
                return;
            }
            pollfd ready{master_, POLLIN, 0};
            // The 20 ms limit lets an idle loop come back to check stop_ and give HangUp a chance
            // at the mutex.
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            std::uint8_t buffer[1024];
            const ssize_t received = ::read(master_, buffer, sizeof buffer);
            if (received <= 0) {
                continue;
            }
            for (const rfwire::Frame& request :
                 parser.Feed(std::span(buffer, static_cast<std::size_t>(received)))) {
                // Runs on the service thread with mutex_ held, so a responder must not call HangUp
                // on its own device: the mutex is not recursive.
                const Bytes answer = responder_(request);
                // An empty answer stands for silence, and nothing is written.
                if (!answer.empty()) {
                    [[maybe_unused]] const ssize_t written = ::write(master_, answer.data(), answer.size());
                }
            }
        }
    }

    Responder responder_;
    std::mutex mutex_;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    // Atomic because the destructor sets it without taking mutex_ while Serve reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A success reply with the request's own command and sequence. Card id requests get "1F",
// authorization card requests "H1234567", and others, such as a ping or a write, an empty text.
Bytes ValidAnswer(const rfwire::Frame& request) {
    const std::string text = request.command == static_cast<std::uint8_t>(rfwire::Command::ReadCardId) ? "1F"
                             : request.command == static_cast<std::uint8_t>(rfwire::Command::ReadAuthCard)
                                 ? "H1234567"
                                 : "";
    return EncodeReply(request.command, request.sequence, rfwire::EncodeResult(0, text));
}

bool IsPing(const rfwire::Frame& request) {
    return request.command == static_cast<std::uint8_t>(rfwire::Command::Ping);
}

// The port opens normally; every card operation then gets the responder's answer.
Responder AfterPing(std::function<Bytes(const rfwire::Frame&)> answer) {
    // Captures answer by value, since the returned responder outlives this call.
    return [answer](const rfwire::Frame& request) {
        return IsPing(request) ? ValidAnswer(request) : answer(request);
    };
}

struct GarbageCase {
    const char* name;
    Responder responder;
    // Result expected from each card call that returns a code.
    std::int32_t code;
};

// Test names carry the row; printing the raw bytes of the row helps nobody.
void PrintTo(const GarbageCase& row, std::ostream* out) {
    *out << row.name;
}

constexpr const char* kFastIni = "[Serial]\nTimeoutMs=800\n";

class EmulatorLibraryGarbage : public testing::TestWithParam<GarbageCase> {
protected:
    std::unique_ptr<VendorLibraries> Load(const FakeDevice& device) {
        return std::make_unique<VendorLibraries>(folder_.Path(),
                                                 "[Ports]\nCOM1=" + device.SlavePath() + "\n" + kFastIni);
    }

    TempFolder folder_;
};

TEST_P(EmulatorLibraryGarbage, NeverPassesForSuccess) {
    FakeDevice device(AfterPing(GetParam().responder));
    ASSERT_FALSE(device.SlavePath().empty());
    auto libraries = Load(device);
    ASSERT_TRUE(libraries->Loaded()) << libraries->Error();
    ASSERT_EQ(libraries->OPEN_COM(1), 0);

    const std::int32_t expected = GetParam().code;
    EXPECT_EQ(libraries->myRFGuestCard("H12345670102"), expected);
    EXPECT_EQ(libraries->ReadCardIdText(), std::make_pair(expected, std::string()));
    EXPECT_EQ(libraries->WriteCardXX("H1234567"), expected);
    // This call returns text instead of a code, so failure shows only in the "Error" prefix.
    const std::string authAnswer = libraries->ReadSysPasCard(0);
    EXPECT_TRUE(authAnswer.starts_with("Error")) << authAnswer;
}

// Builds an intact success reply that differs from the right one only in its sequence number.
Bytes WithSequence(const rfwire::Frame& request, std::uint8_t sequence) {
    return EncodeReply(request.command, sequence, rfwire::EncodeResult(0, "1F"));
}

// The codes split the rows in two. Silence, and intact frames that do not belong to the request,
// end in 20, as if no answer had come. Damaged bytes, or a matching frame without a result code,
// end in 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorLibraryGarbage,
    testing::Values(
        GarbageCase{"Silence", [](const rfwire::Frame&) { return Bytes{}; }, 20},
        GarbageCase{"RandomBytes", [](const rfwire::Frame&) { return RandomBytes(600, 11); }, 4},
        GarbageCase{"CutOffAnswer", [](const rfwire::Frame& r) { return FirstHalf(ValidAnswer(r)); }, 4},
        GarbageCase{"WrongChecksum", [](const rfwire::Frame& r) { return Flip(ValidAnswer(r), 2); }, 4},
        GarbageCase{"WrongEndByte", [](const rfwire::Frame& r) { return Flip(ValidAnswer(r), 1); }, 4},
        GarbageCase{"NoResultCode",
                    [](const rfwire::Frame& r) { return EncodeReply(r.command, r.sequence, "\x00\x00"); }, 4},
        GarbageCase{
            "AnswerToAnotherRequest",
            [](const rfwire::Frame& r) { return WithSequence(r, static_cast<std::uint8_t>(r.sequence + 1)); },
            20},
        GarbageCase{
            "AnswerToAnotherCommand",
            [](const rfwire::Frame& r) { return EncodeReply('P', r.sequence, rfwire::EncodeResult(0)); }, 20},
        GarbageCase{"RequestEchoedBack", [](const rfwire::Frame& r) { return *rfwire::EncodeFrame(r); }, 20}),
    CaseName());

// Borrows Load and folder_ under a suite name of its own; its tests take no rows.
class EmulatorLibraryLine : public EmulatorLibraryGarbage {};

TEST_F(EmulatorLibraryLine, OpeningFailsWhenTheDeviceAnswersGarbage) {
    // Without AfterPing even the ping sent while opening gets garbage, so OPEN_COM itself has to
    // report it.
    FakeDevice noisy([](const rfwire::Frame&) { return RandomBytes(200, 3); });
    EXPECT_EQ(Load(noisy)->OPEN_COM(1), 4);
    FakeDevice silent([](const rfwire::Frame&) { return Bytes{}; });
    EXPECT_EQ(Load(silent)->OPEN_COM(1), 20);
}

TEST_F(EmulatorLibraryLine, NoiseAheadOfAValidAnswerIsSkipped) {
    FakeDevice device(AfterPing([](const rfwire::Frame& r) {
        // For request 5 this is an answer numbered 4; for request 0 the cast wraps to 255. The
        // library gets random bytes, half of the stale answer, the whole stale answer and then the
        // valid one.
        const Bytes stale = WithSequence(r, static_cast<std::uint8_t>(r.sequence - 1));
        return Concat(Concat(Concat(RandomBytes(300, 5), FirstHalf(stale)), stale), ValidAnswer(r));
    }));
    auto libraries = Load(device);
    ASSERT_EQ(libraries->OPEN_COM(1), 0);
    EXPECT_EQ(libraries->myRFGuestCard("H1"), 0);
    EXPECT_EQ(libraries->ReadCardIdText(), std::make_pair(0, std::string("1F")));
    // The stale answer carries "1F", so only this text proves that the library skipped it; for the
    // card id both answers read the same.
    EXPECT_EQ(std::string(libraries->ReadSysPasCard(0)), "H1234567");
}

TEST_F(EmulatorLibraryLine, IdentifierThatCannotBeHandedOverIsRefused) {
    struct Case {
        std::string id;
        std::int32_t code;
    };
    // The second id has a zero byte inside it. The explicit length 4 keeps what follows the zero,
    // and the literal is split because "\02" would be read as a single octal escape.
    for (const Case& c : {Case{std::string(100, '7'), 9}, Case{std::string("1F\0"
                                                                           "2",
                                                                           4),
                                                               10}}) {
        FakeDevice device(AfterPing([&](const rfwire::Frame& r) {
            return EncodeReply(r.command, r.sequence, rfwire::EncodeResult(0, c.id));
        }));
        auto libraries = Load(device);
        ASSERT_EQ(libraries->OPEN_COM(1), 0);
        std::vector<char> buffer(160, '\x7F');
        EXPECT_EQ(libraries->ReadCardID(buffer.data()), c.code);
        EXPECT_EQ(buffer[0], '\0');
        // The 0x7F filling shows where the library wrote: a refused id leaves an empty string, and
        // nothing from offset 100 on is touched.
        EXPECT_TRUE(std::all_of(buffer.begin() + 100, buffer.end(), [](char b) { return b == '\x7F'; }));
    }
}

TEST_F(EmulatorLibraryLine, BrokenLineGivesASerialPortError) {
    FakeDevice device(AfterPing(ValidAnswer));
    auto libraries = Load(device);
    ASSERT_EQ(libraries->OPEN_COM(1), 0);
    device.HangUp();
    EXPECT_EQ(libraries->myRFGuestCard("H1"), 4);
    EXPECT_EQ(libraries->ReadCardIdText().first, 4);
    // Once the line is back, opening again works.
    FakeDevice replacement(AfterPing(ValidAnswer));
    // Without the reset, Load would build the new libraries in the same folder while the old ones
    // were still loaded, because assignment destroys the old object last.
    libraries.reset();
    libraries = Load(replacement);
    ASSERT_EQ(libraries->OPEN_COM(1), 0);
    EXPECT_EQ(libraries->myRFGuestCard("H1"), 0);
}

TEST_F(EmulatorLibraryLine, NullArgumentsAreRefused) {
    FakeDevice device(AfterPing(ValidAnswer));
    auto libraries = Load(device);
    // With the port open and a device that answers correctly, the refusals below can only come
    // from the arguments.
    ASSERT_EQ(libraries->OPEN_COM(1), 0);
    EXPECT_EQ(libraries->myRFGuestCard(nullptr), 10);
    EXPECT_EQ(libraries->ReadCardID(nullptr), 10);
    EXPECT_EQ(libraries->WriteCardXX(nullptr), 10);
    // Texts too long for one frame are refused before they reach the line.
    EXPECT_EQ(libraries->myRFGuestCard(std::string(5000, 'H').c_str()), 9);
}

} // namespace
