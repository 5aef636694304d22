#include "host/DoorlockServerUnit.h"

#include "common/TextUnit.h"
#include "host/AllowedClientsUnit.h"
#include "host/DoorlockConnectionUnit.h"
#include "records/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace {

// The listener's admission from AllowedClients; its unreadable entries are logged once, here. A settings
// file that could not be read admits nobody (start-up has said why).
TTcpServer::TAdmit ClientAdmission(const TDoorlockServerSettings& settings, const TLog& log) {
    auto allowed = std::make_shared<const TAllowedClients>(
        settings.AllowedClients, settings.AllowedClientsInFile, settings.SettingsUnread);
    for (const std::string& entry : allowed->Malformed()) {
        log.Write("AllowedClients 中无法识别的条目已忽略: " + EscapeForLog(entry));
    }
    if (allowed->EmptyButPresent()) {
        // Refusing everyone is a state a service's operator must find, so it also goes to the journal.
        const std::string why = "Option.ini 中写有 AllowedClients，但按读取规则([SysOption] 中第一行 "
                                "AllowedClients)得到的名单为空：拒绝所有客户端的连接";
        log.WriteAndReport(why);
    }
    if (allowed->AdmitsEveryone()) {
        return {};
    }
    auto refusals = std::make_shared<TRefusalLog>();
    return [allowed, refusals, log](uint32_t address) {
        if (allowed->Admits(address)) {
            return true;
        }
        if (refusals->ShouldLog(address, TRefusalLog::TClock::now())) {
            log.Write("拒绝来自" + Ipv4Text(address) +
                      (allowed->Unknown() ? "的连接: Option.ini 无法读取，不知 AllowedClients 允许谁"
                                          : "的连接: 不在 AllowedClients 之内"));
        }
        return false;
    };
}

} // namespace

TDoorlockServerSettings TDoorlockServerSettings::From(const TSysOption& settings) {
    return {settings.DoorlockPortNo.Get(), settings.AllowedClients.Get(), settings.AllowedClientsInFile.Get(),
            !settings.ReadProblem.Get().empty()};
}

TDoorlockServer::TDoorlockServer(TDoorlockServerSettings settings, const TRequestContext& context,
                                 TTcpStopTimings stopTimings)
    : settings_(std::move(settings)), context_(context),
      TCPServer([this](TTcpConnection& connection) { ServeDoorlockConnection(context_, connection); },
                stopTimings) {
    TCPServer.Log = context_.Log;
}

TDoorlockServer::~TDoorlockServer() {
    StopListener();
}

TOutcome TDoorlockServer::StartListener() {
    if (started_) {
        return listening_;
    }
    started_ = true;
    // Before the listener starts, so that the first request already reads its times this way.
    SetFormatSettings(DoorlockRequestFormats);
    TCPServer.DefaultPort = settings_.Port;
    TCPServer.Admit = ClientAdmission(settings_, context_.Log);
    try {
        TCPServer.Activate();
    } catch (const std::exception& error) {
        listenerError_ = error.what();
        // Where nobody sees the error box, the log and the journal keep its text.
        context_.Log.WriteAndReport(EscapeForLog(listenerError_), TReportLevel::Error);
        for (TDoorlockServerObserver* observer : observers_) {
            observer->ListenerFailed(listenerError_);
        }
        listening_ = Failure(listenerError_);
        return listening_;
    }
    Say(StartedLine);
    return {};
}

void TDoorlockServer::StopListener() noexcept {
    if (!started_ || stopped_) {
        return;
    }
    stopped_ = true;
    TCPServer.Deactivate();
    try {
        Say(StoppedLine);
    } catch (const std::exception& error) {
        context_.Log.WriteAndReport("监听服务器已停止，但无法告知其观察者: " + EscapeForLog(error.what()),
                                    TReportLevel::Error);
    }
}

void TDoorlockServer::AddObserver(TDoorlockServerObserver& observer) {
    observers_.push_back(&observer);
    for (const std::string& line : said_) {
        observer.ServerSaid(line);
    }
    if (!listenerError_.empty()) {
        observer.ListenerFailed(listenerError_);
    }
}

void TDoorlockServer::RemoveObserver(TDoorlockServerObserver& observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer), observers_.end());
}

void TDoorlockServer::Say(const std::string& line) {
    said_.push_back(line);
    for (TDoorlockServerObserver* observer : observers_) {
        observer->ServerSaid(line);
    }
}
