#pragma once

#include "common/PipedProcess.h"
#include "common/ResultUnit.h"
#include "encoder/RfBridgeProtocol.h"
#include "records/LogFileUnit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

class TOption;

// The program that serves the vendor's 32-bit Windows DLLs, and the file the server starts it from.
inline constexpr const char* RfBridgeProgramName = "doorlock-rfbridge.exe";

// The longest call scRFwt.ini's CallTimeoutMs may set: a stop (the service's TimeoutStopSec is 30 s) waits
// for at most one call, then for Wine to end.
inline constexpr std::chrono::milliseconds MaxBridgeCallLimit{20'000};

// How a bridge is started: the program and what it needs around it (for the real one, Wine and its prefix).
class TRfBridgeLauncher {
public:
    virtual ~TRfBridgeLauncher() = default;
    // Makes ready what the bridge needs before each start; the reason, in Chinese, when it cannot start.
    virtual TOutcome Prepare() = 0;
    // The bridge's command; its process group is the one Prepare's helpers run in, if any.
    virtual TPipedProcess::TOptions Command() = 0;
    // Ends the helpers Prepare started, by their ids; the bridge itself has ended by then.
    virtual void End() = 0;
    // True once a stop of the whole program is asked: a bridge still getting ready is then given up.
    virtual bool StopAsked() const { return false; }
};

// The server's end of the bridge: one bridge process at a time, one call at a time. The bridge starts at
// Start or, when none runs, at the next call. A bridge that exits, does not answer within the call limit or
// answers what cannot be read fails that call (the log says why, in Chinese) and is ended; the next call
// starts a new one. A bridge whose libraries did not all load is ended after a call while no port is open in
// it, so that the next call loads them afresh (a corrected DLL copied in meanwhile). No call is ever sent
// twice, and a CLOSE_COM with no bridge running starts none: no bridge, no open port.
class TRfBridge {
public:
    struct TLimits {
        // One call, the encoder's own wait included.
        std::chrono::milliseconds Call{10'000};
        // From the start of the bridge process to its Ready message.
        std::chrono::milliseconds Start{120'000};
    };

    TRfBridge(std::unique_ptr<TRfBridgeLauncher> launcher, TLimits limits, TLog log);
    ~TRfBridge();
    TRfBridge(const TRfBridge&) = delete;
    TRfBridge& operator=(const TRfBridge&) = delete;

    // Starts the bridge unless one runs; true when one runs afterwards.
    bool Start();
    // Ends the bridge (its input closes; killed when it does not end) and the launcher's helpers.
    void Stop();

    // Failed: the bridge did not complete the call (the log says why); it has been ended unless it said
    // itself that only the call failed.
    enum class TOutcome { Answered, Unavailable, Failed };
    template <typename TResult> struct TReply {
        TOutcome Outcome = TOutcome::Failed;
        // The DLL's answer when Answered, else as a fresh one.
        TResult Result{};
        // The microseconds the bridge spent inside the DLL.
        int32_t LibraryMicroseconds = 0;
    };
    // One call of the entry point TCallType (RfBridgeProtocol.h). A CLOSE_COM with no bridge running starts
    // none and answers 0.
    template <typename TCallType>
    TReply<typename TCallType::TResult> Call(const typename TCallType::TArguments& arguments = {}) {
        std::lock_guard lock(mutex_);
        TReply<typename TCallType::TResult> reply;
        if (TCallType::Id == rfbridge::TCall::CloseCom && !process_) {
            reply.Outcome = TOutcome::Answered;
            return reply;
        }
        reply.Outcome = Exchange(TCallType::Id, TCallType::Name, rfbridge::CallFrame<TCallType>(arguments),
                                 [&](rfbridge::TFrameReader& answer) {
                                     return rfbridge::ReadFields(answer, reply.Result) &&
                                            answer.Number(reply.LibraryMicroseconds) && answer.AtEnd();
                                 });
        if (reply.Outcome != TOutcome::Answered) {
            reply.Result = {};
        }
        if constexpr (std::is_same_v<TCallType, rfbridge::TReadSysPasCard>) {
            if (reply.Result.Cut) {
                LogTextCut();
            }
        }
        if (reply.Outcome != TOutcome::Failed) {
            bool opened = false;
            if constexpr (std::is_same_v<TCallType, rfbridge::TOpenCom>) {
                opened = reply.Result.Code == 0 && reply.Outcome == TOutcome::Answered;
            }
            AfterAnswer(TCallType::Id, opened);
        }
        return reply;
    }

    // The process id of the running bridge, 0 when none runs.
    int ProcessId();
    const TLimits Limits;

private:
    bool Log(std::string_view text) const { return log_.Write(text); }

    const TLog log_;
    bool StartLocked();
    // Ends the bridge after a failed call: killed, reaped.
    void Discard();
    // Ends a bridge that answered: its input closes, killed when it does not end; Wine's server stays.
    void Retire();
    // Sends one call's frame and reads its answer, the fields after its byte with readAnswer (false when
    // they do not fit); a bridge that fails the call is ended and the log says why.
    TOutcome Exchange(rfbridge::TCall id, const char* name, const std::string& request,
                      const std::function<bool(rfbridge::TFrameReader&)>& readAnswer);
    // Notes what the answered call did to the port (opened: an OPEN_COM that succeeded), and ends a bridge
    // that is missing a library and holds no port.
    void AfterAnswer(rfbridge::TCall call, bool opened);
    // A ReadSysPasCard text the bridge cut to its bound.
    void LogTextCut() const;
    // One frame's body, or why none came. Stoppable: a stop asked while no byte has come yet ends the wait.
    TResult<std::string> ReadFrame(std::chrono::steady_clock::time_point deadline, bool stoppable = false);

    std::mutex mutex_;
    std::unique_ptr<TRfBridgeLauncher> launcher_;
    std::unique_ptr<TPipedProcess> process_;
    // Whether the launcher has helpers to end.
    bool launched_ = false;
    // Whether each library loaded, from the bridge's Ready: their failures are logged once per change.
    std::string lastUnavailable_[2];
    // Whether the running bridge is missing a library, and whether a port is open in it.
    bool librariesMissing_ = false;
    bool portOpen_ = false;
    // Why the launcher could not start the last bridge: said once until it changes or a bridge starts.
    std::string lastStartFailure_;
};

// The registry file system.reg of a Wine prefix with its [Software\\Wine\\Ports] key holding exactly COM1 to
// COM9: a mapped port names its device, every other port is switched off (empty), so that no port falls
// back to Wine's default /dev/ttySn. A failure when a device path holds what the file cannot carry.
TResult<std::string> WithWinePorts(std::string_view systemReg, const std::map<int, std::string>& ports);

// The real bridge: doorlock-rfbridge.exe from programFolder under Wine, in the prefix dataFolder/wine, its
// COM ports mapped from dataFolder/scRFwt.ini, Wine's own server run as our child so that Stop ends it and
// everything Wine started for the bridge. The prefix is made on first use in dataFolder/wine.making (Wine's
// own output into dataFolder/wine-init.log) and moved to its place once its ports are mapped, so that a
// prefix is whole or absent; a bridge starts only when the prefix's ports are those scRFwt.ini maps.
// Once stopFd (when not -1) is readable, a prefix being made is given up and what was made of it removed.
// Options, when given, name the port the bridge is to use (a COM port scRFwt.ini does not map stops the
// start); what the launcher does is said in log.
std::unique_ptr<TRfBridgeLauncher> MakeWineLauncher(const std::string& programFolder,
                                                    const std::string& dataFolder, const TOption* options,
                                                    TLog log, int stopFd = -1);

// The limits scRFwt.ini's [Bridge] sets (CallTimeoutMs up to MaxBridgeCallLimit, StartTimeoutMs), else the
// defaults; a CallTimeoutMs above the bound is logged and the bound taken.
TRfBridge::TLimits BridgeLimits(const std::string& iniFileName, const TLog& log);
