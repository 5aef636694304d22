#include "RfFrame.h"

#include "CaseName.h"
#include "RfIni.h"

#include <gtest/gtest.h>
#include <random>

namespace {

using rfwire::Frame;
using rfwire::FrameParser;
using Bytes = std::vector<std::uint8_t>;

// Dereferences the optional unchecked, so the data must not exceed kMaxData.
Bytes Encode(const Frame& frame) {
    return *rfwire::EncodeFrame(frame);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// The literal is split because a hex escape takes in every hex digit that follows: joined,
// "\xBF0102..." would be one oversized escape.
const Frame kWrite{'W', 7,
                   "H1234567\xB7\xBF"
                   "0102032403051407"};
const Frame kPing{'P', 8, ""};

TEST(EmulatorFrame, CrcIsTheCcittCheckValue) {
    const std::string check = "123456789";
    // This is the check value for polynomial 0x1021 with initial value 0xFFFF; starting from zero
    // would give 0x31C3.
    EXPECT_EQ(rfwire::Crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
              0x29B1);
}

TEST(EmulatorFrame, ByteAtATimeGivesTheSameFramesAsOneBlock) {
    const Bytes stream = Join({Encode(kWrite), Encode(kPing)});
    FrameParser whole;
    EXPECT_EQ(whole.Feed(stream), (std::vector<Frame>{kWrite, kPing}));

    FrameParser trickle;
    std::vector<Frame> frames;
    for (std::uint8_t byte : stream) {
        // Most calls return nothing; a frame appears only with the byte that completes it.
        for (Frame& frame : trickle.Feed(std::span(&byte, 1))) {
            frames.push_back(frame);
        }
    }
    EXPECT_EQ(frames, (std::vector<Frame>{kWrite, kPing}));
    EXPECT_EQ(trickle.DiscardedBytes(), 0u);
    EXPECT_FALSE(trickle.HasPartial());
}

TEST(EmulatorFrame, DataOfTheLargestSizeRoundTripsAndOneMoreByteIsRefused) {
    // Each data byte equals the start byte 0xA5, so the parser must go by the length and not
    // restart inside the data.
    const Frame largest{'W', 1, std::string(rfwire::kMaxData, '\xA5')};
    FrameParser parser;
    EXPECT_EQ(parser.Feed(Encode(largest)), std::vector<Frame>{largest});
    EXPECT_FALSE(rfwire::EncodeFrame(Frame{'W', 1, std::string(rfwire::kMaxData + 1, 'x')}).has_value());
}

TEST(EmulatorFrame, ResultCodesKeepTheirSignAndText) {
    // The values expose narrowing: 65538 cut to 16 bits would read as 2, and 300 cut to 8 bits as
    // 44. The negative ones check the sign.
    for (const std::int32_t code : {0, 2, 24, -1, 300, 65538, INT32_MIN, INT32_MAX}) {
        const auto decoded = rfwire::DecodeResult(rfwire::EncodeResult(code, "1F"));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->code, code);
        EXPECT_EQ(decoded->text, "1F");
    }
    EXPECT_FALSE(rfwire::DecodeResult("\x00\x00\x00").has_value());
}

// Flips the lowest bit only, so 0x5A becomes 0x5B. The index must be below the size.
Bytes WithFlippedByte(Bytes bytes, std::size_t index) {
    bytes[index] ^= 0x01;
    return bytes;
}

Bytes CutOff(const Bytes& bytes) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
}

struct DamagedStream {
    const char* name;
    Bytes damage;
};

// Test names carry the row; printing the raw bytes of the row helps nobody.
void PrintTo(const DamagedStream& row, std::ostream* out) {
    *out << row.name;
}

// Whatever precedes it, a valid frame is still found, and nothing damaged is taken for a frame.
class EmulatorFrameDamage : public testing::TestWithParam<DamagedStream> {};

TEST_P(EmulatorFrameDamage, IsSkippedAndTheNextFrameIsFound) {
    FrameParser parser;
    // After the cut-off row, the ping's bytes are first taken as the rest of the longer write
    // frame. DropPartial gives that frame up and returns the ping found within it, so the results
    // of both calls are collected.
    std::vector<Frame> frames = parser.Feed(Join({GetParam().damage, Encode(kPing)}));
    // A cut-off frame can only be given up once the line has gone quiet.
    for (Frame& frame : parser.DropPartial()) {
        frames.push_back(frame);
    }
    EXPECT_EQ(frames, std::vector<Frame>{kPing});
    EXPECT_GT(parser.DiscardedBytes(), 0u);
}

// The fixed seed keeps the noise the same on every run.
Bytes RandomNoise() {
    std::mt19937 random(20240305);
    Bytes noise(3000);
    for (std::uint8_t& byte : noise) {
        byte = static_cast<std::uint8_t>(random());
    }
    return noise;
}

// Counted from the end, size - 2 hits the checksum and size - 1 the end byte, while index 8 lies
// in the data, where only the checksum can reveal the change. The length rows declare 65535 and 1.
INSTANTIATE_TEST_SUITE_P(
    Streams, EmulatorFrameDamage,
    testing::Values(DamagedStream{"RandomNoise", RandomNoise()},
                    DamagedStream{"CutOffFrame", CutOff(Encode(kWrite))},
                    DamagedStream{"WrongChecksum",
                                  WithFlippedByte(Encode(kWrite), Encode(kWrite).size() - 2)},
                    DamagedStream{"ChangedData", WithFlippedByte(Encode(kWrite), 8)},
                    DamagedStream{"WrongEndByte", WithFlippedByte(Encode(kWrite), Encode(kWrite).size() - 1)},
                    DamagedStream{"LengthTooLarge", Bytes{0xA5, 0xFF, 0xFF, 'W', 1}},
                    DamagedStream{"LengthTooSmall", Bytes{0xA5, 0x00, 0x01, 'W', 0x00, 0x00, 0x5A}},
                    DamagedStream{"LoneStartBytes", Bytes(50, 0xA5)}),
    emutest::CaseName());

TEST(EmulatorFrame, CutOffFrameWaitsUntilGivenUp) {
    FrameParser parser;
    EXPECT_TRUE(parser.Feed(CutOff(Encode(kWrite))).empty());
    EXPECT_TRUE(parser.HasPartial());
    // Empty because the dropped half contains no complete frame; the parser can then be used
    // again.
    EXPECT_TRUE(parser.DropPartial().empty());
    EXPECT_FALSE(parser.HasPartial());
    EXPECT_EQ(parser.Feed(Encode(kPing)), std::vector<Frame>{kPing});
}

TEST(EmulatorIni, SectionsAndKeysIgnoreCaseAndValuesAreTrimmed) {
    // Covers mixed line endings, a line without an equals sign and a last line without a newline.
    // Of two equal keys the first wins, and the space inside "sim port" survives the trimming.
    const auto ini = rfwire::IniFile::Parse("; the encoder's ports\r\n"
                                            "[ports]\r\n"
                                            "  com1 =  /tmp/sim port  \r\n"
                                            "COM1=/second/ignored\r\n"
                                            "# COM2=/commented\n"
                                            "no equals sign here\n"
                                            "[Serial]\n"
                                            "TimeoutMs=500");
    EXPECT_EQ(ini.Value("Ports", "COM1"), "/tmp/sim port");
    EXPECT_EQ(ini.Value("PORTS", "com1"), "/tmp/sim port");
    EXPECT_EQ(ini.Value("Ports", "COM2"), std::nullopt);
    EXPECT_EQ(ini.Value("serial", "timeoutms"), "500");
    EXPECT_EQ(ini.Value("Serial", "COM1"), std::nullopt);
}

TEST(EmulatorIni, KeysBeforeAnySectionAndMissingFilesReadAsNothing) {
    // The key stands above the first header, so it must not be credited to the section that
    // follows it.
    EXPECT_EQ(rfwire::IniFile::Parse("COM1=/dev/x\n[Ports]\n").Value("Ports", "COM1"), std::nullopt);
    // A file that cannot be found behaves like an empty one, so the lookup gives nullopt.
    EXPECT_EQ(rfwire::IniFile::Load("/nonexistent/scRFwt.ini").Value("Ports", "COM1"), std::nullopt);
}

} // namespace
