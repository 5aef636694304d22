#include "records/PostgresDoorlockStoreUnit.h"

#include "common/Platform.h"
#include "records/LibpqResultUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <libpq-fe.h>
#include <map>

namespace {

using std::chrono::steady_clock;

constexpr const char* SelectRoomSql = "select LastCheckInTime from T_Room where RoomNo=$1";
constexpr const char* UpdateRoomSql = "update T_Room set LastCheckInTime=$1 where RoomNo=$2";
// RoomNo is unique: when two desks enter a new room at once, the second insert leaves the first row alone.
constexpr const char* InsertRoomSql =
    "insert into T_Room(RoomNo, LastCheckInTime) Values($1, $2) on conflict (RoomNo) do nothing";
constexpr const char* InsertRecordSql =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime)\r\n"
    " Values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";

constexpr const char* FindRecordSql =
    "select 1 from T_IssueCardRecord where RegisterId=$1 and CardNo=$2 and RoomNo=$3 and OpratingTime=$4 "
    "limit 1";

// Takes one value as the server takes a column's: converted to the database's encoding.
constexpr const char* ProbeTextSql = "select $1::text";

constexpr std::chrono::milliseconds StatementWaitLimit{PostgresStatementTimeoutMs + PostgresAnswerGraceMs};

// Session settings over whatever the connection string's options set: bounded statements, and times read
// back in the one text form the store parses.
const std::string SessionSql =
    "set statement_timeout = " + std::to_string(PostgresStatementTimeoutMs) + "; set DateStyle = 'ISO, YMD'";

// A connection that died under a statement; the store may connect again once.
class EConnectionLost : public EDatabaseError {
public:
    EConnectionLost(const std::string& message, bool silent) : EDatabaseError(message), Silent(silent) {}
    // The server did not answer at all: connecting again would most likely wait as long once more.
    const bool Silent;
};

// The columns the store writes, as the server folds them. A NOT NULL column beside them is a schema that
// turns every row down.
constexpr std::string_view WrittenColumns[] = {"roomno",    "lastcheckintime", "registerid",   "cardno",
                                               "cardtype",  "checkintime",     "checkouttime", "iscopy",
                                               "guestname", "opratingtime"};

// What the server turned down, from its error: a row for its own data (class 22, 23 and a view's check
// option 44), characters the database's encoding cannot hold (22P05, 22021), or the store as a whole
// (class 42: a missing table or column, a right; 0A, 2B); nothing for a timeout, a lock, a lost
// connection or a server shutting down, after which the same row may be taken.
TRefusal RefusalOf(const PGresult* result) {
    const char* sqlState = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string state = sqlState != nullptr ? sqlState : "";
    const std::string kind = state.substr(0, 2);
    if (state == "22P05" || state == "22021") {
        return TRefusal::Characters;
    }
    if (state == "23502") {
        const char* column = PQresultErrorField(result, PG_DIAG_COLUMN_NAME);
        const std::string_view name = column != nullptr ? column : "";
        const bool written =
            std::find(std::begin(WrittenColumns), std::end(WrittenColumns), name) != std::end(WrittenColumns);
        return written ? TRefusal::Row : TRefusal::Store;
    }
    if (kind == "22" || kind == "23" || kind == "44") {
        return TRefusal::Row;
    }
    if (kind == "42" || kind == "0A" || kind == "2B") {
        return TRefusal::Store;
    }
    return TRefusal::None;
}

// The length of the UTF-8 character at the start of text; 0 for a byte that starts none.
size_t CharacterLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const size_t length = lead < 0x80                    ? 1
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                          : lead >= 0xE0                 ? 3
                          : lead >= 0xC2                 ? 2
                                                         : 0;
    if (length == 0 || text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// Timestamps come back as "2024-03-05 14:07:59.123", with fewer fraction digits when they end in zeros;
// a column of finer precision than the store writes is cut to the millisecond.
TDateTime TimestampTextToDateTime(std::string_view text) {
    const size_t dot = text.find('.');
    if (dot != std::string_view::npos && text.size() > dot + 4) {
        const std::string_view rest = text.substr(dot + 4);
        if (rest.find_first_not_of("0123456789") == std::string_view::npos) {
            text = text.substr(0, dot + 4);
        }
    }
    try {
        return StoreTextToDateTime(text);
    } catch (const EConvertError&) {
        throw EDatabaseError("记录库中的时间'" + std::string(text) + "'不是日期时间", TRefusal::Row);
    }
}

} // namespace

namespace {

bool Failed(const TPgResult& result) {
    const ExecStatusType status = PQresultStatus(result.Get());
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
}

int64_t RowsChanged(const TPgResult& result) {
    const char* text = PQcmdTuples(result.Get());
    return text != nullptr && *text != '\0' ? std::stoll(text) : 0;
}

} // namespace

std::string DescribeConnectionString(const std::string& connectionString) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), &error);
    if (options == nullptr) {
        // libpq's reason may quote a piece of the string, and so of a password.
        PQfreemem(error);
        return "(libpq 无法读取的连接字符串)";
    }
    std::string text;
    for (const char* key : {"host", "hostaddr", "port", "dbname", "user"}) {
        for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (std::strcmp(option->keyword, key) == 0 && option->val != nullptr && *option->val != '\0') {
                if (!text.empty()) {
                    text += ' ';
                }
                text.append(key).append("=").append(option->val);
            }
        }
    }
    PQconninfoFree(options);
    return text.empty() ? "(libpq 默认设置)" : text;
}

TPostgresDoorlockStore::TPostgresDoorlockStore(std::string connectionString)
    : connectionString_(std::move(connectionString)),
      where_(DescribeConnectionString(connectionString_)), select_{"doorlock_select_room", SelectRoomSql},
      update_{"doorlock_update_room", UpdateRoomSql}, insertRoom_{"doorlock_insert_room", InsertRoomSql},
      insertRecord_{"doorlock_insert_record", InsertRecordSql},
      findRecord_{"doorlock_find_record", FindRecordSql}, probe_{"doorlock_probe_text", ProbeTextSql},
      waitLimit_(StatementWaitLimit) {}

std::unique_ptr<TDoorlockStore> TPostgresDoorlockStore::NewConnection() const {
    return std::make_unique<TPostgresDoorlockStore>(connectionString_);
}

TPostgresDoorlockStore::~TPostgresDoorlockStore() {
    Close();
}

bool TPostgresDoorlockStore::IsOpen() const {
    return connection_ != nullptr;
}

void TPostgresDoorlockStore::Close() {
    if (connection_ != nullptr) {
        PQfinish(connection_);
        connection_ = nullptr;
    }
    for (TStatement* statement : {&select_, &update_, &insertRoom_, &insertRecord_, &findRecord_, &probe_}) {
        statement->Prepared = false;
    }
    inBatch_ = false;
}

void TPostgresDoorlockStore::Open() {
    Close();
    Connect();
    PrepareAll();
}

void TPostgresDoorlockStore::Connect() {
    char* parseError = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(connectionString_.c_str(), &parseError);
    if (parsed == nullptr) {
        PQfreemem(parseError);
        throw EDatabaseError(
            "记录库的连接字符串(Option.ini 中 [DoorlockDb] ConnectionString)不是 libpq 能读的格式；"
            "其中可能含有密码，故不在此引用");
    }
    PQconninfoFree(parsed);

    // The connection string comes first, so the bounds and the encoding after it always hold.
    // A bounded caller connects within its own bound, as far as libpq allows (2 s at the least).
    const auto limitSeconds = static_cast<int>((waitLimit_.count() + 999) / 1000);
    const std::string connectTimeout = std::to_string(
        waitLimit_ < StatementWaitLimit ? std::max(2, limitSeconds) : PostgresConnectTimeoutSeconds);
    const char* keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name",
                              nullptr};
    const char* values[] = {connectionString_.c_str(), connectTimeout.c_str(), "UTF8", "ostrel-doorlock",
                            nullptr};
    PGconn* connection = PQconnectdbParams(keywords, values, 1);
    if (connection == nullptr) {
        throw EDatabaseError("无法打开数据库服务器 " + where_ + " 上的记录库: 内存不足");
    }
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string message = OneLine(PQerrorMessage(connection));
        PQfinish(connection);
        throw EDatabaseError("无法打开数据库服务器 " + where_ + " 上的记录库: " + message);
    }
    if (PQsetnonblocking(connection, 1) != 0) {
        const std::string message = OneLine(PQerrorMessage(connection));
        PQfinish(connection);
        throw EDatabaseError("无法打开数据库服务器 " + where_ + " 上的记录库: " + message);
    }
    connection_ = connection;
    try {
        const auto deadline = AnswerDeadline();
        if (PQsendQuery(connection_, SessionSql.c_str()) == 0) {
            throw EConnectionLost(OneLine(PQerrorMessage(connection_)), false);
        }
        const TPgResult result = Await(deadline);
        if (Failed(result)) {
            throw EDatabaseError(OneLine(PQresultErrorMessage(result.Get())));
        }
    } catch (const EDatabaseError& error) {
        Close();
        throw EDatabaseError("无法打开数据库服务器 " + where_ + " 上的记录库: " + error.what());
    }
}

// Preparing every statement finds a missing table, column or unique room number at opening; the
// connection stays open, and a statement that failed is prepared again when it is used.
void TPostgresDoorlockStore::PrepareAll() {
    for (TStatement* statement : {&select_, &update_, &insertRoom_, &insertRecord_, &findRecord_}) {
        try {
            Prepare(*statement);
        } catch (const EConnectionLost& lost) {
            Close();
            throw EDatabaseError("无法打开数据库服务器 " + where_ + " 上的记录库: " + lost.what());
        } catch (const EDatabaseError& error) {
            throw EDatabaseError("数据库服务器 " + where_ +
                                 " 上的记录库缺少服务器所需的表或列: " + error.what());
        }
    }
}

void TPostgresDoorlockStore::Prepare(TStatement& statement) {
    if (statement.Prepared) {
        return;
    }
    const auto deadline = AnswerDeadline();
    if (PQsendPrepare(connection_, statement.Name, statement.Sql, 0, nullptr) == 0) {
        throw EConnectionLost(OneLine(PQerrorMessage(connection_)), false);
    }
    const TPgResult result = Await(deadline);
    if (Failed(result)) {
        const std::string message = OneLine(PQresultErrorMessage(result.Get()));
        if (PQstatus(connection_) != CONNECTION_OK) {
            throw EConnectionLost(message, false);
        }
        throw EDatabaseError(message, RefusalOf(result.Get()));
    }
    statement.Prepared = true;
}

TPgResult TPostgresDoorlockStore::Execute(TStatement& statement, const TValues& values) {
    if (connection_ == nullptr) {
        throw EDatabaseError("数据库服务器 " + where_ + " 上的记录库未打开");
    }
    std::string lostMessage;
    try {
        return ExecuteOnce(statement, values);
    } catch (const EConnectionLost& lost) {
        Close();
        lostMessage = "与记录库所在的数据库服务器 " + where_ + " 的连接已断开: " + lost.what();
        // A server that did not answer at all would most likely keep the next connection waiting as long;
        // a batch's earlier writes went with the connection.
        if (lost.Silent || inBatch_) {
            throw EDatabaseError(lostMessage);
        }
    }
    // Once: a server restarted meanwhile is used again at once; a second loss is the operation's failure.
    try {
        Connect();
    } catch (const EDatabaseError& error) {
        throw EDatabaseError(lostMessage + "; " + error.what());
    }
    try {
        return ExecuteOnce(statement, values);
    } catch (const EConnectionLost& lost) {
        Close();
        throw EDatabaseError("与记录库所在的数据库服务器 " + where_ + " 的连接再次断开: " + lost.what());
    }
}

TPgResult TPostgresDoorlockStore::ExecuteOnce(TStatement& statement, const TValues& values) {
    Prepare(statement);
    std::vector<const char*> pointers;
    for (const std::optional<std::string>& value : values) {
        pointers.push_back(value ? value->c_str() : nullptr);
    }
    const auto deadline = AnswerDeadline();
    if (PQsendQueryPrepared(connection_, statement.Name, static_cast<int>(pointers.size()), pointers.data(),
                            nullptr, nullptr, 0) == 0) {
        throw EConnectionLost(OneLine(PQerrorMessage(connection_)), false);
    }
    TPgResult result = Await(deadline);
    if (Failed(result)) {
        const std::string message = OneLine(PQresultErrorMessage(result.Get()));
        if (PQstatus(connection_) != CONNECTION_OK) {
            throw EConnectionLost(message, false);
        }
        throw EDatabaseError(message, RefusalOf(result.Get()));
    }
    return result;
}

void TPostgresDoorlockStore::WaitForSocket(bool forWriting, steady_clock::time_point deadline) {
    const int socket = PQsocket(connection_);
    if (socket < 0) {
        throw EConnectionLost(OneLine(PQerrorMessage(connection_)), false);
    }
    for (;;) {
        // Rounded up: a part of a millisecond left is still waited for, never cut off.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            throw EConnectionLost("数据库服务器在 " + std::to_string(waitLimit_.count()) + " 毫秒内没有应答",
                                  true);
        }
        const TResult<TSocketWait> ready = ::WaitForSocket(socket, forWriting, left);
        if (!ready) {
            throw EConnectionLost("poll: " + ready.Why(), false);
        }
        if (ready.Value() == TSocketWait::Ready) {
            return;
        }
    }
}

// The statement's one result: the error when one came, else the last result. Every result of the
// statement is read, so the connection is free for the next.
TPgResult TPostgresDoorlockStore::Await(steady_clock::time_point deadline) {
    for (;;) {
        const int flushed = PQflush(connection_);
        if (flushed == 0) {
            break;
        }
        if (flushed < 0) {
            throw EConnectionLost(OneLine(PQerrorMessage(connection_)), false);
        }
        WaitForSocket(true, deadline);
        if (PQconsumeInput(connection_) == 0) {
            throw EConnectionLost(OneLine(PQerrorMessage(connection_)), false);
        }
    }
    TPgResult kept;
    for (;;) {
        while (PQisBusy(connection_) != 0) {
            WaitForSocket(false, deadline);
            if (PQconsumeInput(connection_) == 0) {
                throw EConnectionLost(OneLine(PQerrorMessage(connection_)), false);
            }
        }
        TPgResult next(PQgetResult(connection_));
        if (next.Get() == nullptr) {
            break;
        }
        if (kept.Get() == nullptr || !Failed(kept)) {
            kept = std::move(next);
        }
    }
    if (kept.Get() == nullptr) {
        throw EConnectionLost(OneLine(PQerrorMessage(connection_)), false);
    }
    return kept;
}

TDateTime TPostgresDoorlockStore::GetLastCheckInTime(const std::string& RoomNo) {
    const TPgResult result = Execute(select_, {RoomNo});
    if (PQntuples(result.Get()) == 0 || PQgetisnull(result.Get(), 0, 0) != 0) {
        return 0;
    }
    return TimestampTextToDateTime(PQgetvalue(result.Get(), 0, 0));
}

int64_t TPostgresDoorlockStore::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
    return RowsChanged(Execute(update_, {DateTimeToStoreText(LastCheckInTime), RoomNo}));
}

bool TPostgresDoorlockStore::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    return RowsChanged(Execute(insertRoom_, {RoomNo, DateTimeToStoreText(LastCheckInTime)})) > 0;
}

void TPostgresDoorlockStore::AddIssueCardRecord(const TIssueCardRecord& record) {
    Execute(insertRecord_,
            {record.RegisterId, record.CardNo, record.RoomNo, std::to_string(record.CardType),
             record.LastCheckInTime == 0
                 ? std::nullopt
                 : std::optional<std::string>(DateTimeToStoreText(record.LastCheckInTime)),
             DateTimeToStoreText(record.CheckInTime), DateTimeToStoreText(record.CheckOutTime),
             record.IsCopy ? "true" : "false", record.GuestName, DateTimeToStoreText(record.OpratingTime)});
}

// Each character the text holds beyond ASCII is handed to the server on its own: the server converts it to
// its encoding as it takes the value, and says so when it cannot.
std::string TPostgresDoorlockStore::HoldableText(const std::string& text) {
    std::map<std::string, bool, std::less<>> holds;
    std::string result;
    for (size_t at = 0; at < text.size();) {
        const std::string_view rest = std::string_view(text).substr(at);
        const size_t length = CharacterLength(rest);
        if (length == 0) {
            result += '?';
            ++at;
            continue;
        }
        const std::string_view character = rest.substr(0, length);
        at += length;
        if (length == 1) {
            result += character;
            continue;
        }
        auto known = holds.find(character);
        if (known == holds.end()) {
            bool held = true;
            try {
                Execute(probe_, {std::string(character)});
            } catch (const EDatabaseError& error) {
                if (error.Refusal != TRefusal::Characters) {
                    throw;
                }
                held = false;
            }
            known = holds.emplace(std::string(character), held).first;
        }
        result += known->second ? character : std::string_view("?");
    }
    return result;
}

bool TPostgresDoorlockStore::HasIssueCardRecord(const TIssueCardRecord& record) {
    const TPgResult result = Execute(findRecord_, {record.RegisterId, record.CardNo, record.RoomNo,
                                                   DateTimeToStoreText(record.OpratingTime)});
    return PQntuples(result.Get()) > 0;
}

void TPostgresDoorlockStore::BeginBatch() {
    if (connection_ == nullptr) {
        throw EDatabaseError("数据库服务器 " + where_ + " 上的记录库未打开");
    }
    RunCommand("begin");
    inBatch_ = true;
}

void TPostgresDoorlockStore::CommitBatch() {
    inBatch_ = false;
    RunCommand("commit");
}

void TPostgresDoorlockStore::RollbackBatch() noexcept {
    if (!inBatch_ || connection_ == nullptr) {
        inBatch_ = false;
        return;
    }
    inBatch_ = false;
    try {
        RunCommand("rollback");
    } catch (const EDatabaseError&) {
        // A connection that cannot even roll back is dropped, and the server rolls the batch back itself.
        Close();
    }
}

void TPostgresDoorlockStore::SetWaitLimit(std::chrono::milliseconds limit) {
    waitLimit_ = std::min(limit, StatementWaitLimit);
}

steady_clock::time_point TPostgresDoorlockStore::AnswerDeadline() const {
    return steady_clock::now() + waitLimit_;
}

// A command without parameters; a lost connection closes it, and nothing is tried again.
void TPostgresDoorlockStore::RunCommand(const char* sql) {
    try {
        if (PQsendQuery(connection_, sql) == 0) {
            throw EConnectionLost(OneLine(PQerrorMessage(connection_)), false);
        }
        const TPgResult result = Await(AnswerDeadline());
        if (Failed(result)) {
            const std::string message = OneLine(PQresultErrorMessage(result.Get()));
            if (PQstatus(connection_) != CONNECTION_OK) {
                throw EConnectionLost(message, false);
            }
            throw EDatabaseError(message);
        }
    } catch (const EConnectionLost& lost) {
        Close();
        throw EDatabaseError("与记录库所在的数据库服务器 " + where_ + " 的连接已断开: " + lost.what());
    }
}
