// The simulator's frame parser over a noisy line: every frame it yields encodes back to valid bytes that
// parse to the same frame, and a valid frame after any noise is found.

#include "FuzzSupport.h"
#include "RfFrame.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rfwire::FrameParser parser;
    // Fed in two pieces, split where the first byte says, as a serial line delivers it.
    const size_t split = size == 0 ? 0 : data[0] % (size + 1);
    std::vector<rfwire::Frame> frames = parser.Feed({data, split});
    const std::vector<rfwire::Frame> more = parser.Feed({data + split, size - split});
    frames.insert(frames.end(), more.begin(), more.end());
    for (const rfwire::Frame& frame : frames) {
        const auto bytes = rfwire::EncodeFrame(frame);
        FuzzCheck(bytes.has_value(), "a parsed frame does not encode");
        rfwire::FrameParser again;
        const auto reparsed = again.Feed(*bytes);
        FuzzCheck(reparsed.size() == 1 && reparsed[0] == frame, "a frame does not survive encoding");
    }
    parser.DropPartial();
    const rfwire::Frame probe{'P', 7, "ok"};
    const auto bytes = rfwire::EncodeFrame(probe);
    const auto found = parser.Feed(*bytes);
    FuzzCheck(!found.empty() && found.back() == probe, "a valid frame after noise was not found");
    rfwire::DecodeResult(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
