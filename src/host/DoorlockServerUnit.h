#pragma once

#include "common/DateTimeUnit.h"
#include "common/ResultUnit.h"
#include "host/TcpServerUnit.h"
#include "operations/RequestContextUnit.h"

#include <string>
#include <vector>

class TSysOption;

// The process-wide date and time formats while the server runs: a request's times are read by them.
inline const TFormatSettings DoorlockRequestFormats{"yyyy-MM-dd", "yyyy-MM-dd", '-',  "hh:mm:ss",
                                                    "hh:mm:ss",   ':',          false};

// What the server reads when it starts: the listener's port and who may connect.
struct TDoorlockServerSettings {
    int Port = 8886;
    std::string AllowedClients;
    // An AllowedClients line stands in the settings file, so an empty list admits nobody.
    bool AllowedClientsInFile = false;
    // The settings file stands there but could not be read: nobody knows who may connect.
    bool SettingsUnread = false;

    static TDoorlockServerSettings From(const TSysOption& settings);
};

// Whoever shows the server (the main window, later a console) hears what happened, on the thread that
// starts or stops the server; when it begins to observe, it first hears what was said before.
class TDoorlockServerObserver {
public:
    virtual ~TDoorlockServerObserver() = default;
    // One line of the running text: the listener has started or stopped.
    virtual void ServerSaid(const std::string& line) = 0;
    // The listener could not start, in its own words ("Could not bind socket. Address and port are already in
    // use.").
    virtual void ListenerFailed(const std::string& error) = 0;
};

// The door-lock interface server with no window: the listener on the door-lock port, who may connect, the
// request formats and the path of each request to the handler. It is started and stopped from one thread
// (the program's main thread), which is also the thread its observers hear on.
class TDoorlockServer {
public:
    static inline const std::string StartedLine = "门锁接口监听服务器已经启动...";
    static inline const std::string StoppedLine = "接口监听服务器已经停止。";

    // Each request is served with context, whose members outlive the server.
    TDoorlockServer(TDoorlockServerSettings settings, const TRequestContext& context,
                    TTcpStopTimings stopTimings = {});
    // Stops the listener if it still runs.
    ~TDoorlockServer();
    TDoorlockServer(const TDoorlockServer&) = delete;
    TDoorlockServer& operator=(const TDoorlockServer&) = delete;

    // Sets the request formats, then starts the listener, which admits whom the settings allow. A failure is
    // logged, said to the observers and returned. Does nothing a second time but give the first's outcome.
    TOutcome StartListener();
    // Stops the listener (closes every connection and waits for its thread, see TTcpServer::Deactivate) and
    // says so, also when it could not start. Never raises; does nothing before StartListener or a second
    // time.
    void StopListener() noexcept;

    void AddObserver(TDoorlockServerObserver& observer);
    void RemoveObserver(TDoorlockServerObserver& observer);

    bool Listening() const { return TCPServer.Active(); }
    // Why the listener could not start; empty while it listens or before Start.
    const std::string& ListenerError() const { return listenerError_; }
    // The port listened on while listening, 0 otherwise.
    int BoundPort() const { return TCPServer.BoundPort(); }
    // What each request is served with.
    const TRequestContext& Context() const { return context_; }

private:
    void Say(const std::string& line);

    const TDoorlockServerSettings settings_;
    const TRequestContext context_;
    TTcpServer TCPServer;
    bool started_ = false;
    bool stopped_ = false;
    std::string listenerError_;
    TOutcome listening_;
    std::vector<std::string> said_;
    std::vector<TDoorlockServerObserver*> observers_;
};
