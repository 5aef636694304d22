#include "DoorlockRequests.h"
#include "EndToEndSupport.h"
#include "RecordStoreSupport.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <signal.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A complete installation in a temporary folder with an empty record store, the encoder simulator on COM1
// with a card on it, and the server running.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::make_unique<TRuntimeFolder>("", extraDoorlockOptions_);
        if (makeDatabase_) {
            MakeDatabase();
        }
        ASSERT_TRUE(folder_->StartSimulator());
        server_ = &folder_->StartServer();
        port_ = folder_->Port();
        ASSERT_TRUE(folder_->WaitListening()) << "the server never listened";
    }

    std::string Control(const std::string& command) { return folder_->Control(command); }

    // An empty record store made by the tool the run command uses.
    void MakeDatabase() { ASSERT_TRUE(folder_->MakeDatabase()); }

    fs::path LogPath() const { return folder_->LogPath(); }

    // The store's rows once the server's writer has handed on what it journaled (the answer comes as soon
    // as the journal has it); the query's rows at the deadline otherwise.
    std::vector<std::vector<std::string>> StoredRows(const std::string& sql, size_t count) const {
        std::vector<std::vector<std::string>> rows;
        WaitUntil(
            [&] {
                rows = TTestDatabase(FolderPath() / "Client.mdb").Rows(sql);
                return rows.size() >= count;
            },
            30s);
        return rows;
    }
    const fs::path& FolderPath() const { return folder_->Folder().Path(); }

    // What a derived fixture sets in its constructor, before the server starts.
    std::string extraDoorlockOptions_;
    bool makeDatabase_ = true;

    std::unique_ptr<TRuntimeFolder> folder_;
    uint16_t port_ = 0;
    TChildProcess* server_ = nullptr;
};

TEST_F(EndToEndTest, ReadsAndErasesTheCardOnTheEncoder) {
    EXPECT_EQ(Exchange(port_, ReadRequest), Answer("200", "读卡成功", "31"));
    EXPECT_EQ(Exchange(port_, EraseRequest), Answer("200", "注销卡成功 ", "0"));
    ASSERT_EQ(Control("remove").rfind("OK", 0), 0u);
    EXPECT_EQ(Exchange(port_, ReadRequest), Answer("500", "读卡失败", "0"));
    EXPECT_EQ(Exchange(port_, EraseRequest), Answer("500", "注销卡失败 ", "0"));
    // A card whose identifier is no number: no answer, and the log says why.
    ASSERT_EQ(Control("card XYZ").rfind("OK", 0), 0u);
    EXPECT_EQ(Exchange(port_, ReadRequest), "");
    EXPECT_TRUE(folder_->WaitForLogEntry("请求处理失败: 卡片标识'XYZ'不是有效的卡号"));
}

TEST_F(EndToEndTest, ServesUpTo16384BytesBeforeTheZeroByteAndIgnoresWhatFollows) {
    const std::string head = "<Request type=\"ReadCard\">";
    const std::string tail = "</Request>";
    const std::string exact = head + std::string(16384 - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(exact.size(), 16384u);
    EXPECT_EQ(Exchange(port_, exact + '\0'), Answer("200", "读卡成功", "31"));

    TSocketClient tooLong;
    ASSERT_TRUE(tooLong.ConnectTcp(port_));
    ASSERT_TRUE(tooLong.Send(exact + ' '));
    EXPECT_TRUE(tooLong.ClosedByPeer(10s));

    EXPECT_EQ(Exchange(port_, ReadRequest + "<Request type=\"EraseCard\"/>" + '\0' + "garbage"),
              Answer("200", "读卡成功", "31"));
    EXPECT_EQ(Control("show"), "OK card 1F blank\n"); // the second request was never read
}

TEST_F(EndToEndTest, AnIdleClientKeepsNoOtherWaitingAndTwoClientsAreBothServed) {
    TSocketClient idle;
    ASSERT_TRUE(idle.ConnectTcp(port_));
    ASSERT_TRUE(idle.Send("<Request type="));

    ASSERT_TRUE(Control("delay 300").rfind("OK", 0) == 0);
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::thread a([&] { first = Exchange(port_, ReadRequest); });
    std::thread b([&] { second = Exchange(port_, ReadRequest); });
    a.join();
    b.join();
    EXPECT_EQ(first, Answer("200", "读卡成功", "31"));
    EXPECT_EQ(second, Answer("200", "读卡成功", "31"));
}

// A request of a type that names no operation has no use for the encoder: it is done with while a card is
// being written, instead of waiting its turn behind it.
TEST_F(EndToEndTest, ARequestOfUnknownTypeIsClosedWhileACardIsWritten) {
    // Each of the card's two encoder calls (write, read back) takes a second.
    ASSERT_EQ(Control("delay 1000").rfind("OK", 0), 0u);
    const std::string issue =
        "<DoorRequest type=\"IssueCard\"><a/><b>R1</b><c>01</c><d>02</d><e>03</e><f>G</f><g>2026-12-15</g>"
        "<h>14:00:00</h><i>2026-12-20</i><j>12:00:00</j><k>0</k></DoorRequest>";
    std::optional<std::string> issued;
    std::thread writer([&] { issued = Exchange(port_, issue + '\0'); });
    // The card's request is in the log before it asks for the encoder.
    const bool asked = folder_->WaitForLogEntry("收到消息: \r\n" + issue, 20s);
    EXPECT_TRUE(asked);
    const std::vector<std::string> others = {"<Request type=\"Unknown\"/>", "<Request type=\"\"/>"};
    for (const std::string& other : asked ? others : std::vector<std::string>{}) {
        EXPECT_EQ(Exchange(port_, other + '\0'), "");
    }
    writer.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(issued, Answer("200", "发卡成功", "31"));

    // Each ended (its three entries written at once) before the card's driver entry, which follows the
    // encoder's two calls.
    const std::vector<std::string> entries = ReadLogEntries(LogPath());
    const auto written = std::find(entries.begin(), entries.end(), "发卡成功,卡号为:31");
    ASSERT_NE(written, entries.end());
    for (const std::string& other : others) {
        SCOPED_TRACE(other);
        const auto received = std::find(entries.begin(), written, "收到消息: \r\n" + other);
        ASSERT_GT(std::distance(received, written), 2) << "not done before the card was written";
        EXPECT_EQ(*(received + 1), "执行操作->");
        EXPECT_EQ(*(received + 2), "完成一次操作");
    }
}

TEST_F(EndToEndTest, TheLogHoldsStartUpAndEachRequestInOrderAndSigtermEndsWithZero) {
    // The last entry of a request follows its answer, so the next request waits for it to stay apart.
    const auto finished = [&](size_t count) {
        return WaitUntil(
            [&] {
                const auto entries = ReadLogEntries(LogPath());
                return std::count(entries.begin(), entries.end(), "完成一次操作") == static_cast<long>(count);
            },
            10s);
    };
    ASSERT_EQ(Exchange(port_, ReadRequest), Answer("200", "读卡成功", "31"));
    ASSERT_TRUE(finished(1));
    ASSERT_EQ(Exchange(port_, std::string("<Request type=\"Unknown\"/>") + '\0'), "");
    ASSERT_TRUE(finished(2));
    ASSERT_EQ(Exchange(port_, EraseRequest), Answer("200", "注销卡成功 ", "0"));

    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(15s), std::optional<int>(0));

    const std::vector<std::string> expected = {
        "串口打开成功:COM1",
        "收到消息: \r\n<Request type=\"ReadCard\"/>",
        "执行操作->",
        "读卡成功,卡号为:31",
        "读卡成功，卡号为：31",
        "完成一次操作",
        "收到消息: \r\n<Request type=\"Unknown\"/>",
        "执行操作->",
        "完成一次操作",
        "收到消息: \r\n<Request type=\"EraseCard\"/>",
        "执行操作->",
        "销卡成功",
        "注销卡成功",
        "完成一次操作",
        // The last entry tells a stop from a crash.
        "收到信号SIGTERM，程序正常结束(退出码0)",
    };
    EXPECT_EQ(ReadLogEntries(LogPath()), expected);
}

// A port mapped to a device that is not there: the protocol's own lines stay, and each failed open says once
// which device it was and the system's reason.
TEST(PortDeviceEndToEndTest, APortMappedToAMissingDeviceNamesItAndTheReasonAtEachFailedOpen) {
    TRuntimeFolder folder;
    const fs::path missing = folder.Folder().Path() / "ttyNOPE9";
    const std::string ini = (folder.Folder().Path() / "scRFwt.ini").string();
    WriteFileBytes(ini, "[Ports]\r\nCOM1=" + missing.string() + "\r\n");
    folder.StartServer();
    ASSERT_TRUE(folder.WaitListening());
    EXPECT_EQ(Exchange(folder.Port(), ReadRequest), Answer("500", "读卡失败", "0"));
    EXPECT_EQ(Exchange(folder.Port(), ReadRequest), Answer("500", "读卡失败", "0"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto entries = folder.LogEntries();
            return std::count(entries.begin(), entries.end(), "完成一次操作") == 2;
        },
        10s));

    const std::string device = "串口COM1对应的设备" + missing.string() +
                               "无法打开: No such file or directory(按" + ini + "的[Ports]中的COM1)";
    std::vector<std::string> opens;
    for (const std::string& entry : folder.LogEntries()) {
        if (entry.starts_with("串口") || entry.starts_with("读卡失败串口")) {
            opens.push_back(entry);
        }
    }
    // At start-up, and again when the second request reopens the port the first one found failing.
    EXPECT_EQ(opens, (std::vector<std::string>{"串口打开失败:COM1", device, "读卡失败串口错误!",
                                               "串口打开失败:COM1", device, "读卡失败串口错误!"}));
}

// The stored room times and issue records drive the cards' start times.
class IssueCardEndToEndTest : public EndToEndTest {
protected:
    IssueCardEndToEndTest() {
        extraDoorlockOptions_ = "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nDelayMinutes=10\r\n"
                                "DelayMinutes2=30\r\n";
    }
};

TEST_F(IssueCardEndToEndTest, ANewCardAndItsCopyCarryTheStoredStartAndTheRecordsAreKept) {
    ASSERT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R1"})), Answer("200", "发卡成功", "31"));
    TTestDatabase db(FolderPath() / "Client.mdb");
    const auto rooms = StoredRows("select RoomNo, LastCheckInTime from T_Room", 1);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0][0], "010203");
    // "2026-12-16 09:50:00.000" on the card as 2612160950
    const std::string& stored = rooms[0][1];
    const std::string start = stored.substr(2, 2) + stored.substr(5, 2) + stored.substr(8, 2) +
                              stored.substr(11, 2) + stored.substr(14, 2);
    const std::string guestCard = "OK card 1F guest 12345678010203" + start + "9912201230A7C3E519\n";
    EXPECT_EQ(Control("show"), guestCard);

    ASSERT_EQ(Control("card 2B").rfind("OK", 0), 0u);
    ASSERT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R1", .IsCopy = "1"})),
              Answer("200", "发卡成功", "43"));
    EXPECT_EQ(Control("show"), "OK card 2B guest 12345678010203" + start + "9912201230A7C3E519\n");
    EXPECT_EQ(db.Rows("select LastCheckInTime from T_Room"),
              (std::vector<std::vector<std::string>>{{stored}}));
    EXPECT_EQ(
        StoredRows("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, "
                   "IsCopy, GuestName from T_IssueCardRecord order by rowid",
                   2),
        (std::vector<std::vector<std::string>>{{"R1", "31", "010203", "1", stored, "2026-12-15 13:50:00.000",
                                                "2099-12-20 12:30:00.000", "0", "王五"},
                                               {"R1", "43", "010203", "1", stored, "2026-12-15 13:50:00.000",
                                                "2099-12-20 12:30:00.000", "1", "王五"}}));

    EXPECT_EQ(Exchange(port_, EraseRequest), Answer("200", "注销卡成功 ", "0"));
    EXPECT_EQ(Control("show"), "OK card 2B blank\n");
}

// A card written whose identifier is no number: the client gets no answer, nothing is stored for the card,
// and the log tells the front desk to erase it. The next card is served and recorded as ever.
TEST_F(IssueCardEndToEndTest, ACardWrittenWithoutANumberIsNotAnsweredNorRecordedAndTheLogSaysToEraseIt) {
    ASSERT_EQ(Control("card XYZ").rfind("OK", 0), 0u);
    EXPECT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R1"})), "");
    EXPECT_EQ(Control("show").rfind("OK card XYZ guest 12345678010203", 0), 0u);
    EXPECT_TRUE(folder_->WaitForLogEntry(
        "请求处理失败: 房间(03)的卡已写入，但卡号无法读取(卡片标识'XYZ'不是有效的卡号)，"
        "未记录也未应答，请注销这张卡后重新发卡"));

    ASSERT_EQ(Control("card 2B").rfind("OK", 0), 0u);
    ASSERT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R2"})), Answer("200", "发卡成功", "43"));
    EXPECT_EQ(StoredRows("select RegisterId, CardNo from T_IssueCardRecord order by rowid", 1),
              (std::vector<std::vector<std::string>>{{"R2", "43"}}));
    const std::vector<std::string> entries = ReadLogEntries(LogPath());
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "完成一次操作"), 1);
}

// A check-out that has passed gives a card from the moment of issue that ends before it starts: it opens no
// door, so it is refused before the encoder, which keeps its blank card, and nothing is stored.
TEST_F(IssueCardEndToEndTest, ACheckOutThatHasPassedIsRefusedBeforeTheEncoder) {
    ASSERT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R1", .CheckOutDate = "2026-12-20"})),
              Answer("500", "发卡失败", "0"));
    EXPECT_EQ(Control("show"), "OK card 1F blank\n");
    const std::vector<std::string> entries = ReadLogEntries(LogPath());
    const auto refusal = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
        return e.starts_with("房间010203的卡结束时间2026-12-20 12:30不晚于开始时间") &&
               e.ends_with("，这张卡打不开门，拒绝发卡");
    });
    ASSERT_NE(refusal, entries.end());
    ASSERT_NE(refusal + 1, entries.end());
    EXPECT_EQ(*(refusal + 1), "房间(03)发卡失败");
    TTestDatabase db(FolderPath() / "Client.mdb");
    EXPECT_TRUE(db.Rows("select * from T_IssueCardRecord").empty());
    EXPECT_TRUE(db.Rows("select * from T_Room").empty());
}

// A room the store enters is named once the store holds its row, by the store's writer on its own time:
// after its card was written, for a copy card too, once each; the requests' own entries keep their order.
TEST_F(IssueCardEndToEndTest, TheLogNamesANewRoomOnceTheStoreHoldsItsRowAfterItsCardIsWritten) {
    const auto finished = [&](long count) {
        return WaitUntil(
            [&] {
                const auto entries = ReadLogEntries(LogPath());
                return std::count(entries.begin(), entries.end(), "完成一次操作") == count;
            },
            10s);
    };
    ASSERT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R1", .IsCopy = "1"})),
              Answer("200", "发卡成功", "31"));
    ASSERT_TRUE(finished(1));
    ASSERT_EQ(Exchange(port_, ReadRequest), Answer("200", "读卡成功", "31"));
    ASSERT_TRUE(finished(2));
    ASSERT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R2", .Room = "04"})),
              Answer("200", "发卡成功", "31"));
    ASSERT_TRUE(finished(3));
    ASSERT_EQ(Exchange(port_, ReadRequest), Answer("200", "读卡成功", "31"));
    ASSERT_EQ(StoredRows("select RoomNo from T_Room", 2).size(), 2u);
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(15s), std::optional<int>(0));

    std::vector<std::string> entries = ReadLogEntries(LogPath());
    // The run's last entry says that it ended in order.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "收到信号SIGTERM，程序正常结束(退出码0)");
    entries.pop_back();
    for (std::string& entry : entries) {
        if (entry.rfind("收到消息: ", 0) == 0) {
            entry =
                entry.find("IssueCard") != std::string::npos ? "收到消息: IssueCard" : "收到消息: ReadCard";
        }
    }
    const auto at = [&](const std::string& entry, long nth = 1) {
        auto found = entries.begin();
        for (long n = 0; n < nth && found != entries.end(); ++n) {
            found = std::find(n == 0 ? entries.begin() : found + 1, entries.end(), entry);
        }
        return found;
    };
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "新建房间010203"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "新建房间010204"), 1);
    EXPECT_GT(at("新建房间010203"), at("发卡成功,卡号为:31", 1));
    EXPECT_GT(at("新建房间010204"), at("发卡成功,卡号为:31", 2));
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const std::string& e) { return e.rfind("新建房间", 0) == 0; }),
                  entries.end());
    const std::vector<std::string> expected = {
        "串口打开成功:COM1",  "收到消息: IssueCard",  "执行操作->",         "发卡成功,卡号为:31",
        "房间(03)发卡成功",   "完成一次操作",         "收到消息: ReadCard", "执行操作->",
        "读卡成功,卡号为:31", "读卡成功，卡号为：31", "完成一次操作",       "收到消息: IssueCard",
        "执行操作->",         "发卡成功,卡号为:31",   "房间(04)发卡成功",   "完成一次操作",
        "收到消息: ReadCard", "执行操作->",           "读卡成功,卡号为:31", "读卡成功，卡号为：31",
        "完成一次操作",
    };
    EXPECT_EQ(entries, expected);
}

// U+20BB7 (found in real Chinese names) and an emoji are four-byte UTF-8 and have no GBK form. In a name the
// request is answered, the store keeps the text as sent, and the log and the encoder get the same "?" for
// each; in a room code the card would be for another room, so the request is refused before the encoder or
// the store is touched.
TEST_F(IssueCardEndToEndTest, NamesWithCharactersOutsideGbkAreServedAndSuchRoomCodesRefused) {
    const std::string refused =
        IssueCardRequest({.RegisterId = "R8", .Room = "0\xF0\x9D\x9F\x95"}); // U+1D7D5
    EXPECT_EQ(Exchange(port_, refused), Answer("500", "发卡失败", "0"));
    EXPECT_EQ(Control("show"), "OK card 1F blank\n");
    EXPECT_TRUE(folder_->WaitForLogEntry("房号中的字符U+1D7D5无法原样写入门锁卡，拒绝发卡"));

    const std::string name = "\xF0\xA0\xAE\xB7野\xF0\x9F\x98\x80";
    const std::string request = IssueCardRequest({.RegisterId = "R9", .Guest = name});
    ASSERT_EQ(Exchange(port_, request), Answer("200", "发卡成功", "31"));

    EXPECT_EQ(Control("show").rfind("OK card 1F guest 12345678010203", 0), 0u);
    // The store takes the writes in order: the refused request wrote nothing before this card's.
    EXPECT_EQ(StoredRows("select RegisterId, RoomNo, GuestName from T_IssueCardRecord", 1),
              (std::vector<std::vector<std::string>>{{"R9", "010203", name}}));
    EXPECT_EQ(StoredRows("select RoomNo from T_Room", 1),
              (std::vector<std::vector<std::string>>{{"010203"}}));
    const std::string log = ReadFileBytes(LogPath());
    EXPECT_NE(log.find("?\xD2\xB0?"), std::string::npos); // ?野? in GBK
    EXPECT_EQ(log.find("\xF0\xA0\xAE\xB7"), std::string::npos);
}

// Guest names are in the log and the records, the password's hash in Option.ini: the operator's group may
// read them, nobody else.
TEST_F(IssueCardEndToEndTest, FilesTheServerAndItsToolsMakeAreNeverReadableByOthers) {
    ASSERT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R1"})), Answer("200", "发卡成功", "31"));
    for (const fs::path& path : {FolderPath() / "Client.mdb", FolderPath() / "Client.mdb-wal",
                                 FolderPath() / "Client.mdb-shm", LogPath()}) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none);
    }
}

TEST_F(IssueCardEndToEndTest, EveryAnsweredRecordSurvivesTheServerBeingKilled) {
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(
            Exchange(port_, IssueCardRequest({.RegisterId = std::string("K").append(std::to_string(i))})),
            Answer("200", "发卡成功", "31"));
    }
    server_->Signal(SIGKILL);
    ASSERT_TRUE(server_->WaitForExit(10s).has_value());
    // Those the kill caught in the journal are stored, in order, by the next start.
    server_ = &folder_->StartServer();
    ASSERT_TRUE(folder_->WaitListening());
    const auto rows = StoredRows("select RegisterId from T_IssueCardRecord order by rowid", 25);
    ASSERT_EQ(rows.size(), 25u);
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(rows[static_cast<size_t>(i)][0], "K" + std::to_string(i));
    }
}

// Eight clients issue cards while the server is killed: whatever was answered "200" has its row, and the
// requests that were cut off leave at most rows the clients never heard of, never a torn database.
TEST_F(IssueCardEndToEndTest, EveryAnsweredRecordSurvivesAKillDuringAConcurrentLoad) {
    constexpr int Clients = 8;
    std::mutex mutex;
    std::vector<std::string> answered;
    std::atomic<bool> killed = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; !killed && i < 10000; ++i) {
                const std::string id =
                    std::string("C").append(std::to_string(c)).append("-").append(std::to_string(i));
                const auto reply = Exchange(
                    port_, IssueCardRequest({.RegisterId = id, .IsCopy = CopyFlag(i % 2 != 0)}), 10s);
                if (reply == Answer("200", "发卡成功", "31")) {
                    std::lock_guard lock(mutex);
                    answered.push_back(id);
                } else if (!killed) {
                    ADD_FAILURE() << "request " << id << " answered " << reply.value_or("(nothing)");
                    return;
                }
            }
        });
    }
    const auto enoughAnswered = [&] {
        std::lock_guard lock(mutex);
        return answered.size() >= 60;
    };
    const bool loaded = WaitUntil(enoughAnswered, 60s);
    killed = true; // first, so that no request cut off by the kill counts as a failure
    server_->Signal(SIGKILL);
    for (std::thread& client : clients) {
        client.join();
    }
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(server_->WaitForExit(10s).has_value());
    TTestDatabase db(FolderPath() / "Client.mdb");
    EXPECT_EQ(db.Rows("pragma integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));

    // What the kill caught in the journal is stored by the next start.
    server_ = &folder_->StartServer();
    ASSERT_TRUE(folder_->WaitListening());
    std::lock_guard lock(mutex);
    std::set<std::string> stored;
    WaitUntil(
        [&] {
            stored.clear();
            for (const auto& row : db.Rows("select RegisterId from T_IssueCardRecord")) {
                stored.insert(row[0]);
            }
            return std::all_of(answered.begin(), answered.end(),
                               [&](const std::string& id) { return stored.count(id) == 1; });
        },
        60s);
    for (const std::string& id : answered) {
        EXPECT_EQ(stored.count(id), 1u) << id << " was answered but has no row";
    }
    EXPECT_LE(stored.size(), answered.size() + Clients);
}

class MissingDatabaseEndToEndTest : public IssueCardEndToEndTest {
protected:
    MissingDatabaseEndToEndTest() { makeDatabase_ = false; }
};

// Without Client.mdb a copy card cannot know its room's start and is refused; a new card is answered and
// its writes wait in the journal, and a database made later takes everything, in order.
TEST_F(MissingDatabaseEndToEndTest, RequestsAreServedWithoutTheStoreAndADatabaseMadeLaterIsUsed) {
    ASSERT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R1", .IsCopy = "1"})),
              Answer("500", "发卡失败", "0"));
    ASSERT_EQ(Exchange(port_, IssueCardRequest({.RegisterId = "R2"})), Answer("200", "发卡成功", "31"));
    auto entries = ReadLogEntries(LogPath());
    ASSERT_GE(entries.size(), 2u);
    EXPECT_NE(entries[0].find("Client.mdb"), std::string::npos) << entries[0]; // the start-up entry
    EXPECT_EQ(entries[1], "串口打开成功:COM1");
    EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                           [](const std::string& e) {
                               return e.rfind("无法读取房间010203的入住时间，未制作复制卡: ", 0) == 0;
                           }),
              entries.end());
    // The copy that found no start reached no encoder: the card still lies blank.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "发卡成功,卡号为:31"), 1);

    MakeDatabase();
    const auto stored = [&] {
        TTestDatabase db(FolderPath() / "Client.mdb");
        return db.Rows("select RegisterId, CardNo from T_IssueCardRecord order by rowid");
    };
    EXPECT_TRUE(WaitUntil([&] { return stored().size() == 2; }, 30s));
    // The records answered while the file was missing waited for it, in order.
    EXPECT_EQ(stored(), (std::vector<std::vector<std::string>>{{"R1", "0"}, {"R2", "31"}}));
    // The writer names the room once its batch is committed, a moment after the rows are there.
    EXPECT_TRUE(WaitUntil(
        [&] {
            entries = ReadLogEntries(LogPath());
            return std::find(entries.begin(), entries.end(), "新建房间010203") != entries.end();
        },
        30s));
}

} // namespace
