#pragma once

#include "CaseName.h"
#include "ChildProcess.h"
#include "ProgramRun.h"
#include "RfFrame.h"
#include "TempFolder.h"
#include "WaitUntil.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace emutest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::WaitUntil;
using TempFolder = ::TTempFolder;

// A program started with both output streams in outputFile.
std::unique_ptr<TChildProcess> Started(const std::vector<std::string>& args, const fs::path& outputFile);

std::string SimulatorPath();

// One connection to the simulator's control socket.
class ControlConnection {
public:
    explicit ControlConnection(const fs::path& socket);
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;
    ~ControlConnection();

    bool Connected() const { return fd_ >= 0; }
    void SendRaw(const std::string& bytes);
    // Empty when no line came within the limit.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 5000ms);

private:
    int fd_ = -1;
    std::string buffered_;
};

// Sends one command on a fresh connection and gives the answer line ("<no answer>" when none came).
std::string Control(const fs::path& socket, const std::string& command);

// The stand-in libraries, copied next to a scRFwt.ini and loaded from there, typed as a caller sees them.
class VendorLibraries {
public:
    using OpenCom = std::int32_t (*)(std::int32_t);
    using CloseCom = std::int32_t (*)();
    using GuestCard = std::int32_t (*)(const char*);
    using ReadId = std::int32_t (*)(char*);
    using EraseCard = std::int32_t (*)(const char*);
    using ReadAuthCard = const char* (*)(std::int32_t);

    // Copies both libraries into folder, writes iniText as its scRFwt.ini and loads them.
    VendorLibraries(const fs::path& folder, const std::string& iniText);
    VendorLibraries(const VendorLibraries&) = delete;
    VendorLibraries& operator=(const VendorLibraries&) = delete;
    ~VendorLibraries();

    bool Loaded() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    OpenCom OPEN_COM = nullptr;
    CloseCom CLOSE_COM = nullptr;
    GuestCard myRFGuestCard = nullptr;
    ReadId ReadCardID = nullptr;
    EraseCard WriteCardXX = nullptr;
    ReadAuthCard ReadSysPasCard = nullptr;

    // ReadCardID into a fresh 100-byte buffer; the text up to its NUL.
    std::pair<std::int32_t, std::string> ReadCardIdText() const;

private:
    void* library7_ = nullptr;
    void* library8_ = nullptr;
    std::string error_;
};

// A raw-mode terminal end opened by the test itself.
class RawTerminal {
public:
    explicit RawTerminal(const fs::path& device);
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    ~RawTerminal();

    bool Valid() const { return fd_ >= 0; }
    void Write(const std::vector<std::uint8_t>& bytes);
    // The frames that arrive until count of them came or the limit passed.
    std::vector<rfwire::Frame> ReadFrames(std::size_t count, std::chrono::milliseconds limit);

private:
    int fd_ = -1;
    rfwire::FrameParser parser_;
};

std::vector<std::uint8_t> Encode(rfwire::Command command, std::uint8_t sequence,
                                 const std::string& data = {});
std::vector<std::uint8_t> EncodeReply(std::uint8_t command, std::uint8_t sequence, const std::string& data);

} // namespace emutest
