#include "encoder/RfBridgeUnit.h"

#include "common/Platform.h"
#include "common/TextUnit.h"
#include "encoder/SerialPortMapUnit.h"
#include "records/LogFileUnit.h"
#include "settings/IniFileUnit.h"
#include "settings/OptionUnit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Ends a process that should end by itself: asked first, then killed; reaped either way.
void EndProcess(TPipedProcess& process, int ask, std::chrono::milliseconds grace) {
    if (ask != 0) {
        process.Signal(ask);
    }
    if (!process.WaitForExit(grace)) {
        process.Signal(SIGKILL);
        process.WaitForExit(std::chrono::seconds(5));
    }
}

// In the order in which the Ready frame reports the two libraries, since the same index is used
// for both.
const char* const LibraryFiles[2] = {"scRFwt7.dll", "scRFwt8.dll"};

// A crash as the log tells it: where, and the exception's code.
std::string CrashText(const rfbridge::TCrashed& crashed) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(crashed.Code));
    return (crashed.Entry.empty() ? std::string("在调用之外") : "在" + EscapeForLog(crashed.Entry) + "中") +
           "崩溃(异常代码" + hex + ")";
}

} // namespace

TRfBridge::TRfBridge(std::unique_ptr<TRfBridgeLauncher> launcher, TLimits limits_, TLog log)
    : Limits(limits_), log_(log), launcher_(std::move(launcher)) {}

TRfBridge::~TRfBridge() {
    Stop();
}

bool TRfBridge::Start() {
    std::lock_guard lock(mutex_);
    return StartLocked();
}

int TRfBridge::ProcessId() {
    std::lock_guard lock(mutex_);
    return process_ ? process_->Id() : 0;
}

bool TRfBridge::StartLocked() {
    if (process_) {
        return true;
    }
    const auto began = Clock::now();
    // Said once: the next call tries again quietly, so that what is installed or mended meanwhile is used.
    const auto cannotStart = [this](const std::string& reason) {
        // The same failure again, however long it took this time.
        static const std::regex took("用时[0-9.]+秒");
        std::string same = std::regex_replace(reason, took, "用时秒");
        if (same != lastStartFailure_) {
            Log("编码器桥接程序无法启动: " + reason);
            lastStartFailure_ = std::move(same);
        }
        return false;
    };
    const ::TOutcome prepared = launcher_->Prepare();
    launched_ = true;
    if (!prepared) {
        return cannotStart(prepared.Why());
    }
    const TPipedProcess::TOptions command = launcher_->Command();
    TResult<std::unique_ptr<TPipedProcess>> started = TPipedProcess::Start(command);
    if (!started) {
        return cannotStart(EscapeForLog(started.Why()));
    }
    process_ = std::move(started).Value();
    lastStartFailure_.clear();
    portOpen_ = false;
    std::string failure;
    const TResult<std::string> ready = ReadFrame(Clock::now() + Limits.Start, true);
    rfbridge::TReady readyMessage;
    if (!ready) {
        failure = ready.Why();
    } else {
        rfbridge::TFrameReader reader(ready.Value());
        const std::optional<rfbridge::TCall> call = reader.Call();
        rfbridge::TCrashed crashed;
        if (call == rfbridge::TCall::Crashed && rfbridge::ReadMessage(reader, crashed)) {
            // A DLL's thread, started as it loaded, crashed before the bridge was ready.
            failure = CrashText(crashed);
        } else if (call != rfbridge::TCall::Ready || !rfbridge::ReadMessage(reader, readyMessage) ||
                   static_cast<uint32_t>(readyMessage.Version) != rfbridge::ProtocolVersion) {
            failure = "启动消息无法读取(版本" + std::to_string(readyMessage.Version) + ")";
        }
    }
    if (!failure.empty()) {
        Log("编码器桥接程序启动失败: " + failure);
        Discard();
        return false;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    Log("编码器桥接程序已启动(进程号" + std::to_string(process_->Id()) + ")，用时" + std::to_string(took) +
        "毫秒");
    if (readyMessage.CodePage != 936) {
        Log("编码器桥接程序的ANSI代码页是" + std::to_string(readyMessage.CodePage) +
            "而不是936(GBK)，中文可能无法正确传递: 请安装zh_CN.UTF-8语言环境");
    }
    librariesMissing_ = !readyMessage.Loaded[0] || !readyMessage.Loaded[1];
    for (int i = 0; i < 2; ++i) {
        const std::string reason = readyMessage.Loaded[i] ? std::string() : readyMessage.Reasons[i];
        if (reason != lastUnavailable_[i] && !reason.empty()) {
            Log(std::string("加载动态库") + LibraryFiles[i] + "失败:" + EscapeForLog(GbkToUtf8(reason)));
        }
        lastUnavailable_[i] = reason;
    }
    return true;
}

TResult<std::string> TRfBridge::ReadFrame(Clock::time_point deadline, bool stoppable) {
    const auto describe = [&](TPipedProcess::TTransfer transfer) {
        switch (transfer) {
        case TPipedProcess::TTransfer::TimedOut:
            return std::string("超时没有回答");
        case TPipedProcess::TTransfer::Closed: {
            const std::optional<int> status = process_->WaitForExit(std::chrono::seconds(2));
            return "已退出(" + (status ? TPipedProcess::DescribeStatus(*status) : std::string("仍在运行")) +
                   ")";
        }
        default:
            return std::string("读取失败");
        }
    };
    char header[rfbridge::FrameHeaderSize];
    TPipedProcess::TTransfer got = TPipedProcess::TTransfer::TimedOut;
    // Wine's first start of a bridge may take a minute: its first byte is awaited a slice at a time.
    while (stoppable && got == TPipedProcess::TTransfer::TimedOut && Clock::now() < deadline) {
        if (launcher_->StopAsked()) {
            return Failure("收到停止请求");
        }
        got = process_->Read(header, 1, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    }
    got = !stoppable                              ? process_->Read(header, sizeof header, deadline)
          : got == TPipedProcess::TTransfer::Done ? process_->Read(header + 1, sizeof header - 1, deadline)
                                                  : got;
    if (got != TPipedProcess::TTransfer::Done) {
        return Failure(describe(got));
    }
    const std::optional<uint32_t> size = rfbridge::FrameLength(std::string_view(header, sizeof header));
    if (!size) {
        return Failure("回答的长度无法读取");
    }
    std::string body(*size, '\0');
    const TPipedProcess::TTransfer rest = process_->Read(body.data(), body.size(), deadline);
    if (rest != TPipedProcess::TTransfer::Done) {
        return Failure(describe(rest));
    }
    return body;
}

TRfBridge::TOutcome TRfBridge::Exchange(rfbridge::TCall id, const char* name, const std::string& request,
                                        const std::function<bool(rfbridge::TFrameReader&)>& readAnswer) {
    if (!StartLocked()) {
        return TOutcome::Failed;
    }
    const auto deadline = Clock::now() + Limits.Call;
    std::string failure;
    std::optional<std::string> body;
    const TPipedProcess::TTransfer sent = process_->Write(request, deadline);
    if (sent == TPipedProcess::TTransfer::Done) {
        TResult<std::string> answer = ReadFrame(deadline);
        if (answer) {
            body = std::move(answer).Value();
        } else {
            failure = answer.Why();
        }
    } else if (sent == TPipedProcess::TTransfer::TimedOut) {
        failure = "超时没有接收调用";
    } else {
        // A bridge that ended by itself between calls may have said why in a last frame.
        TResult<std::string> last = ReadFrame(std::min(deadline, Clock::now() + std::chrono::seconds(2)));
        if (last && !last.Value().empty() &&
            static_cast<rfbridge::TCall>(last.Value().front()) == rfbridge::TCall::Crashed) {
            body = std::move(last).Value();
        } else {
            const std::optional<int> status = process_->WaitForExit(std::chrono::seconds(2));
            failure =
                "已退出(" + (status ? TPipedProcess::DescribeStatus(*status) : std::string("仍在运行")) + ")";
        }
    }
    if (body) {
        rfbridge::TFrameReader reader(*body);
        const std::optional<rfbridge::TCall> call = reader.Call();
        if (call == id && readAnswer(reader)) {
            return TOutcome::Answered;
        }
        if (call == rfbridge::TCall::Unavailable) {
            rfbridge::TUnavailable unavailable;
            if (rfbridge::ReadMessage(reader, unavailable)) {
                return TOutcome::Unavailable;
            }
        } else if (call == rfbridge::TCall::Failed) {
            // The bridge itself is whole: the call failed, the bridge runs on.
            rfbridge::TFailed failed;
            if (rfbridge::ReadMessage(reader, failed)) {
                Log(std::string("编码器桥接程序调用") + name + "失败: " + EscapeForLog(failed.Reason));
                return TOutcome::Failed;
            }
        } else if (call == rfbridge::TCall::Crashed) {
            rfbridge::TCrashed crashed;
            if (rfbridge::ReadMessage(reader, crashed)) {
                failure = CrashText(crashed);
            }
        }
        if (failure.empty()) {
            failure = "回答无法读取";
        }
    }
    const std::string limit = std::to_string(Limits.Call.count());
    Log(std::string("编码器桥接程序调用") + name + "失败: " + failure +
        (failure.rfind("超时", 0) == 0 ? "(限时" + limit + "毫秒)" : std::string()) +
        "，已结束它，下次调用时重新启动");
    Discard();
    return TOutcome::Failed;
}

void TRfBridge::Discard() {
    if (process_) {
        EndProcess(*process_, SIGKILL, std::chrono::seconds(5));
        process_.reset();
    }
    portOpen_ = false;
}

void TRfBridge::Retire() {
    process_->CloseInput();
    EndProcess(*process_, 0, std::chrono::seconds(5));
    process_.reset();
    portOpen_ = false;
}

void TRfBridge::AfterAnswer(rfbridge::TCall call, bool opened) {
    if (call == rfbridge::TCall::OpenCom) {
        portOpen_ = opened;
    } else if (call == rfbridge::TCall::CloseCom) {
        portOpen_ = false;
    }
    // A library that failed to load stays failed in its process (a DllMain that crashed, a DLL replaced
    // after it was read): only a new bridge reads it again.
    if (librariesMissing_ && !portOpen_) {
        Retire();
    }
}

void TRfBridge::LogTextCut() const {
    Log("编码器桥接程序: ReadSysPasCard返回的文本超过" + std::to_string(rfbridge::MaxLibraryText) +
        "字节，只传回了前" + std::to_string(rfbridge::MaxLibraryText) + "字节");
}

void TRfBridge::Stop() {
    std::lock_guard lock(mutex_);
    if (process_) {
        // The bridge ends by itself when its input closes.
        process_->CloseInput();
        EndProcess(*process_, 0, std::chrono::seconds(5));
        process_.reset();
    }
    portOpen_ = false;
    if (launched_) {
        launcher_->End();
        launched_ = false;
    }
}

TResult<std::string> WithWinePorts(std::string_view systemReg, const std::map<int, std::string>& ports) {
    std::string values;
    for (int port = 1; port <= 9; ++port) {
        const auto mapped = ports.find(port);
        std::string device = mapped == ports.end() ? std::string() : mapped->second;
        for (const char c : device) {
            // The registry file escapes these; a device path has no need of them.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '"' ||
                c == '\\') {
                return Failure("scRFwt.ini的[Ports]中的设备路径含有无法写入Wine注册表的字符");
            }
        }
        values += "\"COM" + std::to_string(port) + "\"=\"" + device + "\"\n";
    }
    const std::string_view key = "[Software\\\\Wine\\\\Ports]";
    std::string result;
    std::size_t position = 0;
    bool written = false;
    while (position < systemReg.size()) {
        std::size_t end = systemReg.find('\n', position);
        end = end == std::string_view::npos ? systemReg.size() : end + 1;
        const std::string_view line = systemReg.substr(position, end - position);
        position = end;
        result.append(line);
        if (written || line.rfind(key, 0) != 0) {
            continue;
        }
        // The key's own lines (its time) stay; its values give way to ours, up to the blank line after it.
        while (position < systemReg.size()) {
            std::size_t next = systemReg.find('\n', position);
            next = next == std::string_view::npos ? systemReg.size() : next + 1;
            const std::string_view value = systemReg.substr(position, next - position);
            if (value.empty() || value[0] == '\n' || value[0] == '\r' || value[0] == '[') {
                break;
            }
            if (value[0] == '#') {
                result.append(value);
            }
            position = next;
        }
        result += values;
        written = true;
    }
    if (!written) {
        if (!result.empty() && result.back() != '\n') {
            result += '\n';
        }
        result += "\n" + std::string(key) + "\n" + values;
    }
    return result;
}

namespace {

std::chrono::milliseconds LimitSetting(const TIniFile& ini, const char* key,
                                       std::chrono::milliseconds fallback) {
    const int32_t value = ini.ReadInteger("Bridge", key, 0);
    // A missing setting reads as 0 and takes the fallback, as does anything below one second: 500
    // is ignored, 1000 is used.
    return value >= 1000 ? std::chrono::milliseconds(value) : fallback;
}

// The folder of PATH that holds an executable name; empty when none does.
std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "";
    while (true) {
        const std::size_t end = folders.find(':');
        const std::string folder(folders.substr(0, end));
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) {
            return folder;
        }
        if (end == std::string_view::npos) {
            return {};
        }
        folders.remove_prefix(end + 1);
    }
}

std::string UserName(uid_t id) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(id);
}

std::string Seconds(Clock::duration took) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(took).count());
    return text;
}

class TWineLauncher : public TRfBridgeLauncher {
public:
    TWineLauncher(std::string programFolder, std::string dataFolder, const TOption* options, TLog log,
                  int stopFd)
        : programFolder_(std::move(programFolder)), dataFolder_(std::move(dataFolder)),
          prefix_(dataFolder_ + "wine"), making_(dataFolder_ + "wine.making"),
          initLog_(dataFolder_ + "wine-init.log"), stopFd_(stopFd), options_(options), log_(log) {}
    ~TWineLauncher() override { End(); }

    TOutcome Prepare() override {
        if (server_ && !server_->WaitForExit(std::chrono::milliseconds(0))) {
            return {}; // Wine's server still runs for us: the ports are mapped already
        }
        server_.reset();
        const std::map<int, std::string> ports = SerialPortMap(dataFolder_ + "scRFwt.ini");
        const int used = options_ != nullptr ? options_->GetPortNumber() : 0;
        if (used >= 1 && used <= 9 && ports.count(used) == 0) {
            const std::string name = "COM" + std::to_string(used);
            return Failure(name + "没有映射到设备: 请在" + dataFolder_ + "scRFwt.ini的[Ports]中写明" + name +
                           "=设备路径");
        }
        for (const char* program : {"wine", "wineserver"}) {
            if (FindOnPath(program).empty()) {
                return Failure(
                    std::string("找不到Wine(PATH中没有") + program +
                    "): 请安装软件包wine和wine32(sudo dpkg --add-architecture i386 && sudo apt update && "
                    "sudo apt install wine wine32)");
            }
        }
        if (TOutcome ours = PrefixIsOurs(); !ours) {
            return ours;
        }
        std::error_code failure;
        if (std::filesystem::exists(prefix_ + "/system.reg", failure)) {
            // A Wine server an earlier run left on our prefix would keep the old port map.
            (void)RunToEnd({"wineserver", {"-k"}, {}, 0, false, {}}, prefix_, std::chrono::seconds(20),
                           false);
        } else {
            if (std::filesystem::exists(prefix_, failure)) {
                // Left half-made by a version that made the prefix in its place.
                Log("Wine环境" + prefix_ + "不完整(没有system.reg)，删除后重新建立");
                std::filesystem::remove_all(prefix_, failure);
            }
            if (TOutcome made = CreatePrefix(ports); !made) {
                return made;
            }
        }
        if (TOutcome mapped = MapPorts(prefix_, ports); !mapped) {
            return mapped;
        }
        return StartServer(prefix_);
    }

    TPipedProcess::TOptions Command() override {
        TPipedProcess::TOptions options{
            "wine", {programFolder_ + RfBridgeProgramName}, Environment(prefix_), 0, true, {}};
        // Off by default: one line per call on the server's standard error, card data included.
        if (TIniFile(dataFolder_ + "scRFwt.ini").ReadInteger("Bridge", "Trace", 0) != 0) {
            options.Arguments.push_back("--trace");
        }
        options.ProcessGroup = server_ ? server_->Id() : 0;
        return options;
    }

    void End() override {
        if (!server_) {
            return;
        }
        // Wine's helpers (services.exe, winedevice.exe, explorer.exe, ...) run in sessions of their own:
        // Wine's server, which knows each of them, ends them and then itself. Our server process is then
        // reaped, and whatever is left of the group we started is killed.
        (void)RunToEnd({"wineserver", {"-k"}, {}, 0, false, {}}, serverPrefix_, std::chrono::seconds(20),
                       false);
        EndProcess(*server_, SIGTERM, std::chrono::seconds(10));
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (server_->GroupAlive() && Clock::now() < deadline) {
            server_->SignalGroup(SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        server_.reset();
    }

    bool StopAsked() const override {
        pollfd stop{stopFd_, POLLIN, 0};
        return stopFd_ >= 0 && ::poll(&stop, 1, 0) > 0 && (stop.revents & POLLIN) != 0;
    }

private:
    static std::vector<std::string> Environment(const std::string& prefix) {
        return {"WINEPREFIX=" + prefix, "WINEARCH=win32", "WINEDEBUG=-all",
                // No Mono or Gecko installer on first start.
                "WINEDLLOVERRIDES=mscoree,mshtml=",
                // Wine's ANSI code page 936: the DLLs get and give GBK.
                "LANG=zh_CN.UTF-8", "LC_ALL=zh_CN.UTF-8",
                // Nothing of Wine's on the operator's desktop, nothing in the user's home.
                "DISPLAY", "WAYLAND_DISPLAY", "HOME=" + prefix};
    }

    // Wine refuses a prefix that is not the user's own; the owner of a prefix not yet made is its folder's.
    TOutcome PrefixIsOurs() const {
        struct stat found {};
        const bool exists = ::stat(prefix_.c_str(), &found) == 0;
        if (!exists && ::stat(dataFolder_.c_str(), &found) != 0) {
            return {}; // the folder's own failure is said where the prefix is made
        }
        if (found.st_uid == ::geteuid()) {
            return {};
        }
        const std::string owner = UserName(found.st_uid);
        return Failure((exists ? "Wine环境" + prefix_ : "数据文件夹" + dataFolder_) + "属于用户" + owner +
                       "，Wine只使用本用户的环境: 请以该服务用户运行服务器(runuser -u " + owner + " -- …)");
    }

    // Waits for the helper to end within limit; a stop asked meanwhile ends it when it may be given up. Done
    // when it ended with status 0; otherwise how it failed.
    TOutcome RunToEnd(TPipedProcess::TOptions options, const std::string& prefix,
                      std::chrono::milliseconds limit, bool stoppable) {
        options.Environment = Environment(prefix);
        options.Piped = false;
        options.ProcessGroup = server_ ? server_->Id() : 0;
        TResult<std::unique_ptr<TPipedProcess>> started = TPipedProcess::Start(options);
        if (!started) {
            return Failure(EscapeForLog(started.Why()));
        }
        const std::unique_ptr<TPipedProcess> helper = std::move(started).Value();
        const auto deadline = Clock::now() + limit;
        std::optional<int> status;
        while (!(status = helper->WaitForExit(std::chrono::milliseconds(50))) && Clock::now() < deadline &&
               !(stoppable && StopAsked())) {
        }
        if (!status) {
            EndProcess(*helper, SIGKILL, std::chrono::seconds(5));
            return Failure(StopAsked() && stoppable ? "收到停止请求" : "超时" + Seconds(limit) + "秒");
        }
        if (*status != 0) {
            return Failure(TPipedProcess::DescribeStatus(*status));
        }
        return {};
    }

    TOutcome StartServer(const std::string& prefix, const std::string& errorFile = {}) {
        // Run as our child and in the foreground, so that its id and its group are ours to end.
        TPipedProcess::TOptions options{"wineserver", {"-f", "-p10"}, Environment(prefix), 0,
                                        false,        errorFile};
        TResult<std::unique_ptr<TPipedProcess>> started = TPipedProcess::Start(options);
        if (!started) {
            return Failure("Wine的服务进程无法启动: " + EscapeForLog(started.Why()));
        }
        server_ = std::move(started).Value();
        serverPrefix_ = prefix;
        // A Wine program that finds no server listening yet waits and tries again; should it start a server
        // of its own instead, End still reaches it through the prefix (wineserver -k).
        return {};
    }

    // The prefix's registry holds exactly the ports scRFwt.ini maps, and no COM link of the prefix leads
    // elsewhere (Wine makes them again from the registry as it starts); why not, otherwise.
    TOutcome MapPorts(const std::string& prefix, const std::map<int, std::string>& ports) {
        const std::string registry = prefix + "/system.reg";
        TOutcome refused;
        const bool stored = ReplaceFileContent(registry, [&](std::string_view old) {
            TResult<std::string> changed = WithWinePorts(old, ports);
            if (!changed) {
                refused = changed.Reason();
                return std::string(old);
            }
            return std::move(changed).Value();
        });
        if (!refused) {
            return refused;
        }
        const TResult<std::string, TFileRead> now = ReadRegularFile(registry);
        if (!stored || !now || WithWinePorts(now.Value(), ports).ValueOr({}) != now.Value()) {
            return Failure("无法把scRFwt.ini的[Ports]写入Wine注册表" + registry +
                           "，不在端口映射不明的环境中启动");
        }
        std::error_code failure;
        for (int port = 1; port <= 256; ++port) {
            const std::string link = prefix + "/dosdevices/com" + std::to_string(port);
            if (!std::filesystem::is_symlink(link, failure)) {
                continue;
            }
            const auto mapped = ports.find(port);
            if (mapped == ports.end() ||
                std::filesystem::read_symlink(link, failure).string() != mapped->second) {
                std::filesystem::remove(link, failure);
                if (failure) {
                    return Failure("无法删除Wine环境中的串口链接" + link + ": " + failure.message());
                }
            }
        }
        return {};
    }

    // Made beside its place and moved in whole, ports mapped: a start killed on the way leaves only
    // wine.making, which the next start removes.
    TOutcome CreatePrefix(const std::map<int, std::string>& ports) {
        std::error_code failure;
        if (std::filesystem::exists(making_, failure)) {
            // A Wine server that a killed start left on it would also serve the folder made next in its
            // place (Wine finds its server by the folder's inode, which may come again), with no ports.
            (void)RunToEnd({"wineserver", {"-k"}, {}, 0, false, {}}, making_, std::chrono::seconds(20),
                           false);
        }
        std::filesystem::remove_all(making_, failure);
        std::filesystem::create_directories(making_, failure);
        if (!failure) {
            std::filesystem::permissions(making_, std::filesystem::perms(0750), failure);
        }
        if (failure) {
            return Failure("无法建立Wine环境文件夹" + making_ + ": " + failure.message());
        }
        if (!announced_) {
            Log("正在建立编码器桥接程序的Wine环境" + prefix_ + "，第一次需要较长时间");
            announced_ = true;
        }
        const auto began = Clock::now();
        std::filesystem::remove(initLog_, failure);
        // The reason of its own that a step gives, when it gives one that names more than wineboot's end.
        std::optional<std::string> said;
        std::string why;
        bool made = false;
        if (TOutcome server = StartServer(making_, initLog_); !server) {
            said = server.Why();
        } else if (TOutcome booted = RunToEnd({"wine", {"wineboot", "--init"}, {}, 0, false, initLog_},
                                              making_, std::chrono::minutes(10), true);
                   !booted) {
            why = booted.Why();
        } else {
            made = true;
        }
        const bool stopped = StopAsked();
        End();
        bool whole = made && std::filesystem::exists(making_ + "/system.reg", failure);
        if (whole) {
            if (TOutcome mapped = MapPorts(making_, ports); !mapped) {
                said = mapped.Why();
                whole = false;
            }
        }
        if (whole) {
            std::filesystem::rename(making_, prefix_, failure);
            if (!failure) {
                Log("编码器桥接程序的Wine环境已建立，用时" + Seconds(Clock::now() - began) + "秒");
                return {};
            }
            said = "无法把Wine环境" + making_ + "移到" + prefix_ + ": " + failure.message();
        }
        std::filesystem::remove_all(making_, failure);
        if (stopped) {
            return Failure("建立Wine环境时收到停止请求，已删除未完成的" + making_ + "(用时" +
                           Seconds(Clock::now() - began) + "秒)");
        }
        if (said) {
            return Failure(*said);
        }
        return Failure(
            "无法建立Wine环境" + prefix_ + "(wineboot --init 失败" + (why.empty() ? "" : ": " + why) +
            "，用时" + Seconds(Clock::now() - began) + "秒，Wine的输出在" + initLog_ +
            "): 请确认已安装32位的Wine(软件包wine32，sudo dpkg --add-architecture i386 && sudo apt "
            "update && sudo apt install wine32)");
    }

    const std::string programFolder_;
    const std::string dataFolder_;
    const std::string prefix_;
    // Where the prefix is made, and where Wine's own output of that goes.
    const std::string making_;
    const std::string initLog_;
    const int stopFd_;
    std::unique_ptr<TPipedProcess> server_;
    std::string serverPrefix_;
    // The first start's line is said once per run, however often it is tried.
    bool announced_ = false;
    const TOption* const options_;
    const TLog log_;

    bool Log(std::string_view text) const { return log_.Write(text); }
};

} // namespace

std::unique_ptr<TRfBridgeLauncher> MakeWineLauncher(const std::string& programFolder,
                                                    const std::string& dataFolder, const TOption* options,
                                                    TLog log, int stopFd) {
    return std::make_unique<TWineLauncher>(programFolder, dataFolder, options, log, stopFd);
}

TRfBridge::TLimits BridgeLimits(const std::string& iniFileName, const TLog& log) {
    const TIniFile ini(iniFileName);
    TRfBridge::TLimits limits;
    limits.Call = LimitSetting(ini, "CallTimeoutMs", limits.Call);
    limits.Start = LimitSetting(ini, "StartTimeoutMs", limits.Start);
    if (limits.Call > MaxBridgeCallLimit) {
        log.Write("scRFwt.ini的[Bridge]中CallTimeoutMs=" + std::to_string(limits.Call.count()) + "超过上限" +
                  std::to_string(MaxBridgeCallLimit.count()) + "，按" +
                  std::to_string(MaxBridgeCallLimit.count()) + "毫秒计");
        limits.Call = MaxBridgeCallLimit;
    }
    return limits;
}
