#pragma once

#include "ChildProcess.h"
#include "records/LibpqResultUnit.h"
#include "SocketClient.h"
#include "TempFolder.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <libpq-fe.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using TPostgresRows = std::vector<std::vector<std::optional<std::string>>>;

// A connection of the test's own to a database, closed with its owner: for statements of the test, and for
// a transaction another desk keeps open (a lock held).
class TPostgresSession {
public:
    // Raises with libpq's message when the connection fails.
    explicit TPostgresSession(const std::string& connectionString)
        : connection_(PQconnectdb(connectionString.c_str())) {
        if (PQstatus(connection_.get()) != CONNECTION_OK) {
            throw std::runtime_error(PQerrorMessage(connection_.get()));
        }
    }

    // Runs statements; raises with the server's message on failure.
    TPgResult Exec(const std::string& sql) const {
        TPgResult result(PQexec(connection_.get(), sql.c_str()));
        const ExecStatusType status = PQresultStatus(result.Get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            throw std::runtime_error(result ? PQresultErrorMessage(result.Get())
                                            : PQerrorMessage(connection_.get()));
        }
        return result;
    }

    // Every row of the last statement's result.
    TPostgresRows Query(const std::string& sql) const {
        const TPgResult result = Exec(sql);
        TPostgresRows rows;
        for (int row = 0; row < PQntuples(result.Get()); ++row) {
            rows.emplace_back();
            for (int column = 0; column < PQnfields(result.Get()); ++column) {
                rows.back().push_back(
                    PQgetisnull(result.Get(), row, column)
                        ? std::nullopt
                        : std::optional<std::string>(PQgetvalue(result.Get(), row, column)));
            }
        }
        return rows;
    }

private:
    struct TFinish {
        void operator()(PGconn* connection) const { PQfinish(connection); }
    };
    std::unique_ptr<PGconn, TFinish> connection_;
};

// A PostgreSQL server of a test's own: a fresh cluster in a temporary folder, reached only through a Unix
// socket in that folder (no TCP unless asked for), with the superuser "doorlock" and no password. The server
// refuses to run as root, so under root it runs as the distribution's "postgres" user. Stopped and removed at
// the end, and also when it could not be made or started.
class TPostgresServer {
public:
    using TRows = TPostgresRows;

    // How long each of the server's programs may take: on a loaded machine initdb alone has taken over 90 s.
    // pg_ctl waits up to its own limit (-t) for the server and is given a little more than that.
    static constexpr std::chrono::seconds InitdbLimit{240};
    static constexpr int ServerWaitSeconds = 180;
    static constexpr std::chrono::seconds PgCtlLimit{ServerWaitSeconds + 30};

    // A durable server syncs its commits to the disk as a production one does; tests need not wait for that.
    // overTcp: it also listens on 127.0.0.1 at its port, for a client that has no Unix sockets (Windows).
    explicit TPostgresServer(bool durable = false, bool overTcp = false)
        : durable_(durable), overTcp_(overTcp),
          temporary_(std::filesystem::temp_directory_path(), "doorlock-pg"),
          folder_(temporary_.Path().string()) {
        try {
            if (geteuid() == 0) {
                const passwd* user = getpwnam("postgres");
                if (user == nullptr || chown(folder_.c_str(), user->pw_uid, user->pw_gid) != 0) {
                    throw std::runtime_error("no user postgres to run the test's database server as");
                }
            }
            // The socket's name, and with overTcp the loopback port too.
            port_ = FreeTcpPort();
            Run({Bin("initdb"), "-D", Data(), "-U", "doorlock", "-A", "trust", "-E", "UTF8", "--no-locale",
                 "-N"},
                "initdb.log", InitdbLimit);
            Start();
        } catch (...) {
            // The destructor will not run: nothing of the failed fixture may stay behind.
            Release();
            throw;
        }
    }
    ~TPostgresServer() { Release(); }
    TPostgresServer(const TPostgresServer&) = delete;
    TPostgresServer& operator=(const TPostgresServer&) = delete;

    void Start() {
        Run({Bin("pg_ctl"), "-D", Data(), "-l", folder_ + "/server.log", "-w", "-t",
             std::to_string(ServerWaitSeconds), "-o",
             "-k " + folder_ + " -p " + std::to_string(port_) + " -c listen_addresses='" +
                 std::string(overTcp_ ? "127.0.0.1" : "") + "' -c max_connections=40" +
                 (durable_ ? "" : " -c fsync=off"),
             "start"},
            "start.log", PgCtlLimit);
        running_ = true;
    }
    // A fast shutdown: the server ends every connection, as when it is restarted.
    void Stop() {
        Run({Bin("pg_ctl"), "-D", Data(), "-m", "fast", "-w", "-t", std::to_string(ServerWaitSeconds),
             "stop"},
            "stop.log", PgCtlLimit);
        running_ = false;
    }

    // Over TCP, for a server made with overTcp.
    std::string TcpConnectionString(const std::string& database) const {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database + " user=doorlock";
    }
    std::string ConnectionString(const std::string& database, const std::string& user = "doorlock") const {
        return "host=" + folder_ + " port=" + std::to_string(port_) + " dbname=" + database + " user=" + user;
    }

    void CreateDatabase(const std::string& name) { Exec("postgres", "create database " + name); }

    // A user that must give its password; a line ahead of the trust lines of the access file says so.
    void AddPasswordUser(const std::string& name, const std::string& password) {
        Exec("postgres", "create role " + name + " login superuser password '" + password + "'");
        const std::string hba = Data() + "/pg_hba.conf";
        WriteFileBytes(hba, "local all " + name + " scram-sha-256\n" + ReadFileBytes(hba));
        Exec("postgres", "select pg_reload_conf()");
    }

    // Runs statements on a connection of its own; raises with the server's message on failure.
    void Exec(const std::string& database, const std::string& sql) const { Query(database, sql); }

    TRows Query(const std::string& database, const std::string& sql) const {
        return TPostgresSession(ConnectionString(database)).Query(sql);
    }

    // Signals the server and every process it started, e.g. SIGSTOP to make it hang as a whole.
    void SignalAll(int number) const {
        const pid_t postmaster = std::stoi(ReadFileBytes(Data() + "/postmaster.pid"));
        ::kill(postmaster, number);
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string stat = ReadFileBytes(entry.path() / "stat");
            // pid (comm) state ppid ...: the parent follows the closing parenthesis and the state.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == postmaster) {
                ::kill(std::stoi(name), number);
            }
        }
    }

    const std::string& Folder() const { return folder_; }

private:
    static std::string Bin(const std::string& program) {
        return std::string(DOORLOCK_PG_BIN_DIR) + "/" + program;
    }
    std::string Data() const { return folder_ + "/data"; }

    // Stops the server, also one whose start was still under way (its pid file is there); the folder goes
    // with temporary_.
    void Release() noexcept {
        if (running_ || std::filesystem::exists(Data() + "/postmaster.pid")) {
            try {
                Run({Bin("pg_ctl"), "-D", Data(), "-m", "immediate", "-w", "-t", "60", "stop"}, "stop.log",
                    std::chrono::seconds(90));
            } catch (const std::exception&) {
            }
            running_ = false;
        }
    }

    // A program of the server's, as the server's user when the test runs as root, its output in a file. One
    // that fails says how: its exit code, or that it did not end within the limit (it is then killed with
    // everything it started).
    void Run(std::vector<std::string> command, const std::string& logName, std::chrono::seconds limit) const {
        std::string line = "exec";
        for (const std::string& part : command) {
            std::string quoted;
            for (const char c : part) {
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            line += " '" + quoted + "'";
        }
        line += " >" + folder_ + "/" + logName + " 2>&1";
        std::vector<std::string> arguments;
        std::string program = "/bin/sh";
        if (geteuid() == 0) {
            program = "/usr/sbin/runuser";
            arguments = {"-u", "postgres", "--", "/bin/sh", "-c", line};
        } else {
            arguments = {"-c", line};
        }
        TChildProcess child(program, arguments);
        const std::optional<int> code = child.WaitForExit(limit);
        if (code == std::optional<int>(0)) {
            return;
        }
        std::string how;
        if (!code) {
            child.Kill();
            how = " did not end within " + std::to_string(limit.count()) +
                  " s and was killed (is the machine overloaded?)";
        } else {
            how = " ended with exit code " + std::to_string(*code);
        }
        throw std::runtime_error(command[0] + how +
                                 "; its output: " + ReadFileBytes(folder_ + "/" + logName) +
                                 "; the server's log: " + ReadFileBytes(folder_ + "/server.log"));
    }

    const bool durable_;
    const bool overTcp_;
    const TTempFolder temporary_;
    const std::string folder_;
    int port_ = 0;
    bool running_ = false;
};
