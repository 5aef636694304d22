#pragma once

#include "ChildProcess.h"
#include "DoorlockFakes.h"
#include "LogReader.h"
#include "SocketClient.h"
#include "TempFolder.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <string>
#include <vector>

const std::string ReadRequest = std::string("<Request type=\"ReadCard\"/>") + '\0';
const std::string EraseRequest = std::string("<Request type=\"EraseCard\"/>") + '\0';

// A complete installation in a temporary folder: the program, the vendor libraries, its own Option.ini on a
// free port, scRFwt.ini pointing COM1 at the encoder simulator's link in the folder.
class TRuntimeFolder {
public:
    // sysOptionLines, doorlockOptionLines: further lines of [SysOption] and [DoorlockOption], each ended by
    // CR LF.
    explicit TRuntimeFolder(const std::string& sysOptionLines = {},
                            const std::string& doorlockOptionLines = {}) {
        for (const char* file : {"ostrel-doorlock", "libscRFwt7.so", "libscRFwt8.so"}) {
            std::filesystem::copy_file(Bin() / file, folder_.Path() / file);
        }
        port_ = FreeTcpPort();
        WriteFileBytes(folder_.Path() / "Option.ini",
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) + "\r\n" + sysOptionLines +
                           "[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\n" + doorlockOptionLines);
        device_ = (folder_.Path() / "ttyRF").string();
        control_ = (folder_.Path() / "sim.sock").string();
        WriteFileBytes(folder_.Path() / "scRFwt.ini",
                       "[Ports]\r\nCOM1=" + device_ + "\r\n[Serial]\r\nTimeoutMs=2000\r\n");
    }
    ~TRuntimeFolder() {
        StopServer();
        StopSimulator();
    }
    TRuntimeFolder(const TRuntimeFolder&) = delete;
    TRuntimeFolder& operator=(const TRuntimeFolder&) = delete;

    static std::filesystem::path Bin() { return DOORLOCK_BIN_DIR; }

    // An empty Client.mdb made by the tool the run command uses; true when it was made.
    bool MakeDatabase() const {
        TChildProcess newdb((Bin() / "doorlock-newdb").string(),
                            std::vector<std::string>{(folder_.Path() / "Client.mdb").string()});
        return newdb.WaitForExit(std::chrono::seconds(10)) == std::optional<int>(0);
    }

    // The simulator with blank card 1F on it; true once its link and control socket are there.
    bool StartSimulator(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"--port", device_, "--control", control_, "--card", "1F"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        simulator_ = std::make_unique<TChildProcess>((Bin() / "rf-encoder-sim").string(), arguments);
        return WaitUntil(
            [&] { return std::filesystem::exists(device_) && std::filesystem::exists(control_); },
            std::chrono::seconds(10));
    }

    // Ends the simulator, which removes its link and socket; killed when it does not end.
    void StopSimulator() {
        if (simulator_) {
            simulator_->Signal(SIGTERM);
            simulator_->WaitForExit(std::chrono::seconds(5));
            simulator_.reset();
        }
    }

    // Starts the server from the folder; launcher, if given, runs before it (e.g. {"prlimit", ...}) and
    // must exec it.
    TChildProcess& StartServer(const std::vector<std::string>& environment = {"QT_QPA_PLATFORM=offscreen"},
                               const std::vector<int>& blockedSignals = {},
                               const std::vector<std::string>& launcher = {}) {
        const std::string program = (folder_.Path() / "ostrel-doorlock").string();
        if (launcher.empty()) {
            server_ = std::make_unique<TChildProcess>(program, std::vector<std::string>{}, environment,
                                                      blockedSignals);
        } else {
            std::vector<std::string> arguments(launcher.begin() + 1, launcher.end());
            arguments.push_back(program);
            server_ =
                std::make_unique<TChildProcess>(launcher.front(), arguments, environment, blockedSignals);
        }
        return *server_;
    }

    // True once a client can connect.
    bool WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return WaitUntil(
            [&] {
                TSocketClient probe;
                return probe.ConnectTcp(port_);
            },
            limit);
    }

    // SIGTERM, then the exit code.
    std::optional<int> StopServer(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::optional<int> code;
        if (server_) {
            server_->Signal(SIGTERM);
            code = server_->WaitForExit(limit);
            server_.reset();
        }
        return code;
    }

    std::string Control(const std::string& command) const {
        TSocketClient client;
        if (!client.ConnectUnix(control_) || !client.Send(command + "\n")) {
            return "no simulator";
        }
        return client.ReceiveUntil('\n', std::chrono::seconds(5)).value_or("no answer");
    }

    std::filesystem::path LogPath() const {
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
            if (entry.path().extension() == ".LOG") {
                return entry.path();
            }
        }
        return {};
    }

    std::vector<std::string> LogEntries() const {
        const std::filesystem::path path = LogPath();
        return path.empty() ? std::vector<std::string>{} : ReadLogEntries(path);
    }

    // True once an entry equal to text is in the log.
    bool WaitForLogEntry(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return WaitUntil(
            [&] {
                const auto entries = LogEntries();
                return std::find(entries.begin(), entries.end(), text) != entries.end();
            },
            limit);
    }

    const TTempFolder& Folder() const { return folder_; }
    uint16_t Port() const { return port_; }
    TChildProcess* Server() { return server_.get(); }

private:
    TTempFolder folder_;
    uint16_t port_ = 0;
    std::string device_;
    std::string control_;
    std::unique_ptr<TChildProcess> simulator_;
    std::unique_ptr<TChildProcess> server_;
};
