// The Windows program under Wine as a front desk uses it: the stand-in DLLs in its process, the encoder
// simulator on the pty COM1 leads to, clients over TCP, the record store in Client.mdb or on a PostgreSQL
// server. One table: each row starts the program the way it names, runs its requests and checks, stops the
// program that way in order, and checks what the run left behind.

#include "DoorlockRequests.h"
#include "PostgresServer.h"
#include "RecordStoreSupport.h"
#include "WindowsProgramSupport.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string CardRead = Answer("200", "读卡成功", "31");
const std::string CardIssued = Answer("200", "发卡成功", "31");
const std::string StoreOptions = "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nDelayMinutes=10\r\n"
                                 "DelayMinutes2=30\r\n";

// How many clients issue cards at once in the row that kills the program.
constexpr int LoadClients = 8;

enum class TRunAs {
    Console, // --no-window from a console, ended by Ctrl+C
    Service, // registered by the program, started and stopped by the service manager
    Window,  // the desktop program on a display, its main window closed with the administrator password
};

// The main window's title, and the password dialog's.
const std::string MainWindowTitle = "Ostrel门锁接口";
const std::string PasswordTitle = "请输入管理员密码";

enum class TStore { None, Sqlite, Postgres };

class WindowsEndToEndTest;

struct TEndToEndRow {
    const char* Name;
    TRunAs RunAs;
    TStore Store;
    const char* SysOptionLines;
    std::string DoorlockOptionLines;
    // Requests and checks while the program runs.
    void (*During)(WindowsEndToEndTest&);
    // Checks once it has stopped in order; may be null.
    void (*After)(WindowsEndToEndTest&);
};

void PrintTo(const TEndToEndRow& row, std::ostream* out) {
    *out << row.Name;
}

class WindowsEndToEndTest : public ::testing::TestWithParam<TEndToEndRow> {
public:
    void SetUp() override {
        SKIP_OR_FAIL_WITHOUT_WINDOWS_PROGRAM();
        const TEndToEndRow& row = GetParam();
        std::string doorlockLines = row.DoorlockOptionLines;
        if (row.Store == TStore::Postgres) {
            // The Windows libpq reaches the server over TCP on the loopback.
            postgres_ = std::make_unique<TPostgresServer>(false, true);
            postgres_->CreateDatabase("hotel");
            postgres_->Exec("hotel", ReadFileBytes(fs::path(DOORLOCK_SCHEMA_DIR) / "Client.postgresql.sql"));
            doorlockLines +=
                "[DoorlockDb]\r\nConnectionString=" + postgres_->TcpConnectionString("hotel") + "\r\n";
        }
        std::string display;
        if (row.RunAs == TRunAs::Window) {
            xvfb_ = std::make_unique<TXvfb>();
            display = xvfb_->Display();
            ASSERT_FALSE(display.empty()) << "Xvfb gave no display: " << xvfb_->Log();
        }
        windows_ = std::make_unique<TWindowsRun>(true, row.SysOptionLines, doorlockLines, display);
        if (HasFatalFailure()) {
            return;
        }
        if (row.Store == TStore::Sqlite) {
            ASSERT_TRUE(Folder().MakeDatabase());
        }
        ASSERT_TRUE(Folder().StartSimulator());
        Start();
    }

    // Starts the program the row's way; returns once it listens.
    void Start() {
        if (GetParam().RunAs != TRunAs::Service) {
            windows_->StartServer(GetParam().RunAs == TRunAs::Window);
            ASSERT_TRUE(Folder().WaitListening(60s)) << "the server never listened: " << windows_->Console();
            return;
        }
        const TProgramRun registered =
            windows_->Run({windows_->WindowsProgramPath(), "--register-service", "--demand-start", "--folder",
                           windows_->WindowsFolder()});
        ASSERT_EQ(registered.ExitCode, 0) << registered.Out << registered.Err;
        ASSERT_EQ(windows_->Run({"sc", "start", TWindowsRun::DoorlockService}).ExitCode, 0);
        ASSERT_TRUE(WaitUntil([&] { return windows_->ServiceState().starts_with("RUNNING"); }, 60s))
            << "the service never reported RUNNING: " << windows_->ServiceState();
        ASSERT_TRUE(Folder().WaitListening(10s)) << "the running service does not listen";
    }

    // Stops it the row's way and checks that it ended in order: exit code 0, and the log's last entry
    // naming the control that ended it.
    void StopInOrder() {
        std::string control;
        if (GetParam().RunAs == TRunAs::Console) {
            EXPECT_EQ(windows_->StopServer(), std::optional<int>(0)) << windows_->Console();
            control = "CTRL_C_EVENT";
        } else if (GetParam().RunAs == TRunAs::Window) {
            ASSERT_TRUE(Driven({"close", MainWindowTitle}));
            ASSERT_TRUE(Driven({"type", PasswordTitle, "mivret"}));
            ASSERT_TRUE(Driven({"key", PasswordTitle, "return"}));
            EXPECT_EQ(windows_->Server()->WaitForExit(30s), std::optional<int>(0)) << windows_->Console();
            const std::vector<std::string> entries = Entries();
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries.back(), "主窗口已关闭，程序正常结束(退出码0)");
            return;
        } else {
            EXPECT_EQ(windows_->Run({"sc", "stop", TWindowsRun::DoorlockService}).ExitCode, 0);
            EXPECT_TRUE(WaitUntil([&] { return windows_->ServiceState().starts_with("STOPPED"); }, 60s))
                << "the service never reported STOPPED: " << windows_->ServiceState();
            EXPECT_EQ(windows_->ServiceState(), "STOPPED 0 0");
            control = "SERVICE_CONTROL_STOP";
            const TProgramRun removed =
                windows_->Run({windows_->WindowsProgramPath(), "--unregister-service"});
            EXPECT_EQ(removed.ExitCode, 0) << removed.Err;
        }
        const std::vector<std::string> entries = Entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), "收到信号" + control + "，程序正常结束(退出码0)");
    }

    // SIGKILL to the Windows process itself (Wine runs it as the process the test started), as taskkill /F
    // ends it: no code of the program runs after it.
    void Kill() {
        TChildProcess* server = windows_->Server();
        ASSERT_NE(server, nullptr);
        server->Signal(SIGKILL);
        ASSERT_TRUE(server->WaitForExit(30s).has_value()) << "the killed server did not end";
    }

    // One step of the window driver; a failed one is reported, and the caller goes no further, since each
    // later step would wait its full minute for a window that will not come.
    bool Driven(const std::vector<std::string>& step) const {
        const TProgramRun driven = windows_->Drive(step);
        EXPECT_EQ(driven.ExitCode, 0) << ::testing::PrintToString(step) << ": " << driven.Err;
        return driven.ExitCode == 0;
    }

    std::optional<std::string> Send(const std::string& request, const std::string& source = {}) const {
        return Exchange(windows_->Folder().Port(), request, 30s, source);
    }
    std::string Control(const std::string& command) const { return windows_->Folder().Control(command); }
    std::vector<std::string> Entries() const { return windows_->Folder().LogEntries(); }
    long Count(const std::string& entry) const {
        const std::vector<std::string> entries = Entries();
        return std::count(entries.begin(), entries.end(), entry);
    }
    // The card the simulator holds, as its "show" gives it without the line's end.
    std::string Card() const {
        std::string card = Control("show");
        if (card.ends_with('\n')) {
            card.pop_back();
        }
        return card;
    }

    TRuntimeFolder& Folder() { return windows_->Folder(); }
    TWindowsRun& Windows() { return *windows_; }
    TPostgresServer& Postgres() { return *postgres_; }
    // Client.mdb, read by the test once the program has let go of it.
    std::vector<std::vector<std::string>> StoredRows(const std::string& sql) {
        return TTestDatabase(Folder().Folder().Path() / "Client.mdb").Rows(sql);
    }

    // What a row's During leaves for its After.
    std::string FirstCard;
    std::vector<std::string> Answered;

protected:
    std::unique_ptr<TXvfb> xvfb_;
    std::unique_ptr<TPostgresServer> postgres_;
    std::unique_ptr<TWindowsRun> windows_;
};

TEST_P(WindowsEndToEndTest, ServesAndStopsInOrder) {
    const auto began = std::chrono::steady_clock::now();
    GetParam().During(*this);
    if (HasFatalFailure()) {
        return;
    }
    StopInOrder();
    if (GetParam().After != nullptr) {
        GetParam().After(*this);
    }
    RecordProperty(
        "seconds",
        std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()));
}

// The card's start time (ten digits after the hotel and the room) on a guest card "OK card ID guest DATA".
std::string CardStart(const std::string& card, size_t roomBytes) {
    const size_t data = card.find(" guest ");
    return data == std::string::npos ? std::string() : card.substr(data + 7 + 8 + roomBytes, 10);
}

void ReadCardRow(WindowsEndToEndTest& t) {
    EXPECT_EQ(t.Send(ReadRequest), CardRead);
    ASSERT_EQ(t.Control("remove").rfind("OK", 0), 0u);
    EXPECT_EQ(t.Send(ReadRequest), Answer("500", "读卡失败", "0"));
    ASSERT_EQ(t.Control("card 2B").rfind("OK", 0), 0u);
    EXPECT_EQ(t.Send(ReadRequest), Answer("200", "读卡成功", "43"));
    EXPECT_EQ(t.Count("串口打开成功:COM1"), 1);
    EXPECT_EQ(t.Count("读卡成功，卡号为：43"), 1);
}

// A building code in Chinese reaches the card in GBK ("东" is B6 AB), a new card and its copy carry the
// same data byte for byte, and the store keeps the guest's name as it was sent.
void IssueCardRow(WindowsEndToEndTest& t) {
    const TIssueCardRequest stay{.RegisterId = "R1", .Building = "东", .Guest = "张三丰"};
    ASSERT_EQ(t.Send(IssueCardRequest(stay)), CardIssued);
    t.FirstCard = t.Card();
    const std::string head = "OK card 1F guest 12345678\xB6\xAB"
                             "0203";
    EXPECT_TRUE(t.FirstCard.starts_with(head)) << t.FirstCard;
    EXPECT_TRUE(t.FirstCard.ends_with("9912201230A7C3E519")) << t.FirstCard;
    EXPECT_EQ(t.FirstCard.size(), head.size() + 10 + 18) << t.FirstCard;

    ASSERT_EQ(t.Control("card 2B").rfind("OK", 0), 0u);
    TIssueCardRequest copy = stay;
    copy.IsCopy = "1";
    ASSERT_EQ(t.Send(IssueCardRequest(copy)), Answer("200", "发卡成功", "43"));
    EXPECT_EQ(t.Card(), "OK card 2B" + t.FirstCard.substr(std::string("OK card 1F").size()));
}

void IssueCardStored(WindowsEndToEndTest& t) {
    const auto rooms = t.StoredRows("select RoomNo, LastCheckInTime from T_Room");
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0][0], "东0203");
    // "2026-12-16 09:50:00.000" on the card as 2612160950
    const std::string& stored = rooms[0][1];
    ASSERT_GE(stored.size(), 16u) << stored;
    EXPECT_EQ(CardStart(t.FirstCard, 6), stored.substr(2, 2) + stored.substr(5, 2) + stored.substr(8, 2) +
                                             stored.substr(11, 2) + stored.substr(14, 2));
    EXPECT_EQ(t.StoredRows("select RegisterId, CardNo, RoomNo, IsCopy, GuestName, LastCheckInTime from "
                           "T_IssueCardRecord order by rowid"),
              (std::vector<std::vector<std::string>>{{"R1", "31", "东0203", "0", "张三丰", stored},
                                                     {"R1", "43", "东0203", "1", "张三丰", stored}}));
}

void EraseCardRow(WindowsEndToEndTest& t) {
    ASSERT_EQ(t.Send(IssueCardRequest({})), CardIssued);
    ASSERT_TRUE(t.Card().starts_with("OK card 1F guest ")) << t.Card();
    EXPECT_EQ(t.Send(EraseRequest), Answer("200", "注销卡成功 ", "0"));
    EXPECT_EQ(t.Card(), "OK card 1F blank");
    ASSERT_EQ(t.Control("remove").rfind("OK", 0), 0u);
    EXPECT_EQ(t.Send(EraseRequest), Answer("500", "注销卡失败 ", "0"));
}

// The cable pulled and plugged in again on the same port: the driver reopens the port within three requests.
void UnpluggedRow(WindowsEndToEndTest& t) {
    ASSERT_EQ(t.Send(ReadRequest), CardRead);
    t.Folder().StopSimulator();
    EXPECT_EQ(t.Send(ReadRequest), Answer("500", "读卡失败", "0"));
    ASSERT_TRUE(t.Folder().StartSimulator());
    int attempts = 0;
    bool served = false;
    while (!served && attempts < 3) {
        ++attempts;
        served = t.Send(ReadRequest) == CardRead;
    }
    EXPECT_TRUE(served) << "not served within three requests";
    EXPECT_EQ(t.Count("串口打开成功:COM1"), 2);
}

void DailyLogRow(WindowsEndToEndTest& t) {
    ASSERT_EQ(t.Send(ReadRequest), CardRead);
    ASSERT_EQ(t.Send(IssueCardRequest({.Guest = "张三丰"})), CardIssued);
}

// Today's file, every line ended by CR LF, the text in GBK: the Chinese of the entries and of the request
// as it came in, never their UTF-8.
void DailyLogChecked(WindowsEndToEndTest& t) {
    const fs::path log = t.Folder().LogPath();
    ASSERT_FALSE(log.empty());
    const std::time_t now = std::time(nullptr);
    char today[16];
    std::strftime(today, sizeof today, "%Y%m%d.LOG", std::localtime(&now));
    EXPECT_EQ(log.filename().string(), today);
    const std::string bytes = ReadFileBytes(log);
    ASSERT_TRUE(bytes.ends_with("\r\n"));
    for (size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
        ASSERT_TRUE(at > 0 && bytes[at - 1] == '\r') << "a line ended by LF alone at byte " << at;
    }
    for (const std::string text : {"读卡成功，卡号为：31", "<GuestName>张三丰</GuestName>",
                                   "发卡成功,卡号为:31", "收到信号CTRL_C_EVENT，程序正常结束(退出码0)"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(bytes.find(Utf8ToGbk(text)), std::string::npos);
        EXPECT_EQ(bytes.find(text), std::string::npos);
    }
}

// A second server on the folder stops at once with exit code 1 and says why; the first serves on.
void SecondServerRow(WindowsEndToEndTest& t) {
    const TProgramRun second = t.Windows().Run(
        {t.Windows().WindowsProgramPath(), "--folder", t.Windows().WindowsFolder(), "--no-window"});
    EXPECT_EQ(second.ExitCode, 1) << second.Out << second.Err;
    EXPECT_NE((second.Out + second.Err).find("已由另一个正在运行的服务器使用"), std::string::npos)
        << second.Out << second.Err;
    EXPECT_TRUE(t.Windows().Server()->Running());
    EXPECT_EQ(t.Send(ReadRequest), CardRead);
    EXPECT_EQ(t.Count("串口打开成功:COM1"), 1);
}

// Clients issue cards while the program is killed: whatever was answered "200" has its row once the
// next run has taken what the journal held, and the store is whole.
void KilledUnderLoadRow(WindowsEndToEndTest& t) {
    std::mutex mutex;
    std::atomic<bool> killed = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < LoadClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; !killed && i < 10000; ++i) {
                const std::string id =
                    std::string("C").append(std::to_string(c)).append("-").append(std::to_string(i));
                const auto reply =
                    t.Send(IssueCardRequest({.RegisterId = id, .IsCopy = CopyFlag(i % 2 != 0)}));
                if (reply == CardIssued) {
                    std::lock_guard lock(mutex);
                    t.Answered.push_back(id);
                } else if (!killed) {
                    ADD_FAILURE() << "request " << id << " answered " << reply.value_or("(nothing)");
                    return;
                }
            }
        });
    }
    const bool loaded = WaitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return t.Answered.size() >= 100;
        },
        120s);
    killed = true; // first, so that no request cut off by the kill counts as a failure
    t.Kill();
    for (std::thread& client : clients) {
        client.join();
    }
    ASSERT_TRUE(loaded);
    t.RecordProperty("answered before the kill", static_cast<int>(t.Answered.size()));
    EXPECT_EQ(t.StoredRows("pragma integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    // The next run takes over what the kill caught in the journal.
    t.Start();
}

void KilledUnderLoadStored(WindowsEndToEndTest& t) {
    std::set<std::string> stored;
    for (const auto& row : t.StoredRows("select RegisterId from T_IssueCardRecord")) {
        stored.insert(row[0]);
    }
    for (const std::string& id : t.Answered) {
        EXPECT_EQ(stored.count(id), 1u) << id << " was answered but has no row";
    }
    EXPECT_LE(stored.size(), t.Answered.size() + LoadClients); // at most one unanswered row per client
    EXPECT_EQ(t.StoredRows("pragma integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
}

// Only 127.0.0.2 is let in: a client from 127.0.0.1 is closed unanswered and never reaches the handler, and
// its refusal is logged once.
void AllowedClientsRow(WindowsEndToEndTest& t) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(t.Send(ReadRequest, "127.0.0.1"), "");
    }
    EXPECT_EQ(t.Send(ReadRequest, "127.0.0.2"), CardRead);
    EXPECT_EQ(t.Count("收到消息: \r\n<Request type=\"ReadCard\"/>"), 1);
    EXPECT_EQ(t.Count("拒绝来自127.0.0.1的连接: 不在 AllowedClients 之内"), 1);
}

// The room times and issue records on a PostgreSQL server: the copy carries the start the new card stored.
void PostgresRow(WindowsEndToEndTest& t) {
    const TIssueCardRequest stay{.RegisterId = "R1", .Guest = "张三丰"};
    ASSERT_EQ(t.Send(IssueCardRequest(stay)), CardIssued);
    t.FirstCard = t.Card();
    ASSERT_EQ(t.Control("card 2B").rfind("OK", 0), 0u);
    TIssueCardRequest copy = stay;
    copy.IsCopy = "1";
    ASSERT_EQ(t.Send(IssueCardRequest(copy)), Answer("200", "发卡成功", "43"));
    EXPECT_EQ(t.Card(), "OK card 2B" + t.FirstCard.substr(std::string("OK card 1F").size()));
    using TRows = TPostgresServer::TRows;
    const auto records = [&] {
        return t.Postgres().Query("hotel",
                                  "select CardNo, IsCopy, GuestName, LastCheckInTime = (select "
                                  "LastCheckInTime from T_Room) from T_IssueCardRecord order by RecordId");
    };
    EXPECT_TRUE(WaitUntil([&] { return records().size() == 2; }, 30s));
    EXPECT_EQ(records(), (TRows{{"31", "f", "张三丰", "t"}, {"43", "t", "张三丰", "t"}}));
    EXPECT_EQ(t.Postgres().Query("hotel", "select RoomNo from T_Room"), (TRows{{"010203"}}));
}

void ServiceRow(WindowsEndToEndTest& t) {
    EXPECT_EQ(t.Send(ReadRequest), CardRead);
    ASSERT_EQ(t.Send(IssueCardRequest({})), CardIssued);
    EXPECT_EQ(t.Send(EraseRequest), Answer("200", "注销卡成功 ", "0"));
}

// A wrong password keeps the window open and the server serving: the refusal is shown, the dialog stays
// until cancelled. The right one then closes it (StopInOrder).
void WindowRow(WindowsEndToEndTest& t) {
    EXPECT_EQ(t.Send(ReadRequest), CardRead);
    ASSERT_TRUE(t.Driven({"close", MainWindowTitle}));
    ASSERT_TRUE(t.Driven({"type", PasswordTitle, "Mivret"}));
    ASSERT_TRUE(t.Driven({"key", PasswordTitle, "return"}));
    ASSERT_TRUE(t.Driven({"wait", "提示"}));
    ASSERT_TRUE(t.Driven({"key", "提示", "return"}));
    ASSERT_TRUE(t.Driven({"gone", "提示"}));
    ASSERT_TRUE(t.Driven({"key", PasswordTitle, "escape"}));
    ASSERT_TRUE(t.Driven({"gone", PasswordTitle}));
    ASSERT_TRUE(t.Driven({"wait", MainWindowTitle}));
    EXPECT_TRUE(t.Windows().Server()->Running());
    EXPECT_EQ(t.Send(ReadRequest), CardRead);
}

const TEndToEndRow rows[] = {
    {"ReadCard", TRunAs::Console, TStore::None, "", "", ReadCardRow, nullptr},
    {"IssueCardNewAndCopyInGbk", TRunAs::Console, TStore::Sqlite, "", StoreOptions, IssueCardRow,
     IssueCardStored},
    {"EraseCard", TRunAs::Console, TStore::None, "", "", EraseCardRow, nullptr},
    {"EncoderUnpluggedAndPluggedBack", TRunAs::Console, TStore::None, "", "", UnpluggedRow, nullptr},
    {"DailyLogInGbkWithCrLf", TRunAs::Console, TStore::None, "", "", DailyLogRow, DailyLogChecked},
    {"SecondServerOnTheFolderRefused", TRunAs::Console, TStore::None, "", "", SecondServerRow, nullptr},
    {"KilledUnderIssueCardLoadLosesNoAnsweredRecord", TRunAs::Console, TStore::Sqlite, "", StoreOptions,
     KilledUnderLoadRow, KilledUnderLoadStored},
    {"AllowedClients", TRunAs::Console, TStore::None, "AllowedClients=127.0.0.2\r\n", "", AllowedClientsRow,
     nullptr},
    {"PostgresStore", TRunAs::Console, TStore::Postgres, "", StoreOptions, PostgresRow, nullptr},
    {"ServiceStop", TRunAs::Service, TStore::Sqlite, "", StoreOptions, ServiceRow, nullptr},
    {"WindowClosedWithThePassword", TRunAs::Window, TStore::None, "", "", WindowRow, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rows, WindowsEndToEndTest, ::testing::ValuesIn(rows),
                         [](const auto& row) { return std::string(row.param.Name); });

} // namespace
