#include "requests/DoorlockMessageHandlerUnit.h"

#include "common/DateTimeUnit.h"
#include "common/FairLockUnit.h"
#include "common/TextUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "operations/StagedWritesUnit.h"
#include "records/LogFileUnit.h"
#include "requests/ConnectionUnit.h"
#include "requests/RequestParserUnit.h"

#include <exception>
#include <mutex>

namespace {

// What a verb did, for its answer and its log entry.
struct TOutcome {
    TRequestType Type = TRequestType::Other;
    bool Done = false;
    int64_t CardNo = 0;
    // IssueCard: the room code as the log quotes it.
    std::string RoomCode;
    TStagedWrites Writes;
};

struct TReply {
    TResponse Response;
    std::string Entry;
};

// The one place where an outcome becomes the answer and the log's entry for it.
TReply ReplyTo(const TOutcome& outcome) {
    TReply reply;
    reply.Response.ResultCode = outcome.Done ? "200" : "500";
    reply.Response.CardNo = outcome.CardNo;
    switch (outcome.Type) {
    case TRequestType::IssueCard:
        reply.Response.ResultMessage = outcome.Done ? "发卡成功" : "发卡失败";
        reply.Entry = "房间(" + outcome.RoomCode + (outcome.Done ? ")发卡成功" : ")发卡失败");
        break;
    case TRequestType::ReadCard:
        reply.Response.ResultMessage = outcome.Done ? "读卡成功" : "读卡失败";
        reply.Entry = outcome.Done ? "读卡成功，卡号为：" + std::to_string(outcome.CardNo) : "读卡失败";
        break;
    case TRequestType::EraseCard:
        // The answer's message ends with a blank, the log's entry does not.
        reply.Response.ResultMessage = outcome.Done ? "注销卡成功 " : "注销卡失败 ";
        reply.Entry = outcome.Done ? "注销卡成功" : "注销卡失败";
        break;
    case TRequestType::Other:
        break;
    }
    return reply;
}

[[noreturn]] void Raise(const TRequestFault& fault) {
    if (fault.Kind == TRequestFault::TKind::BadTime) {
        throw EConvertError(fault.Reason);
    }
    throw ERequestError(fault.Reason);
}

// A client that has gone gets no card: the front desk saw a failure and will issue again, and a card
// written now would be a second valid card for the room.
[[noreturn]] void DropForGoneClient(const TLog& log) {
    log.Write("客户端已断开连接，请求未执行");
    throw EClientGone();
}

// The encoder serves one run at a time, an issue-card run with its store calls included. A request still
// waiting when the listener stops, or whose client has gone, leaves with what the log already holds: no
// encoder, no store, no answer.
std::unique_lock<TFairLock> EncoderTurn(const TRequestContext& context, TConnection& connection) {
    const auto abandoned = [&connection] { return connection.Stopping() || connection.ClientGone(); };
    if (!context.EncoderLock.LockUnless(abandoned)) {
        if (!connection.Stopping()) {
            DropForGoneClient(context.Log);
        }
        throw ERequestError("请求等待门锁编码器时监听服务器已停止");
    }
    std::unique_lock encoder(context.EncoderLock, std::adopt_lock);
    if (!connection.BeginRun()) {
        throw ERequestError("请求等待门锁编码器时监听服务器已停止");
    }
    return encoder;
}

// The request's verb, in its turn at the encoder. A gone client is noticed while it waits for the lock,
// and in every case before the encoder is used.
TOutcome RunVerb(TDoorlockMessageHandler& handler, const TRequest& request, const TConnection& connection) {
    const auto clientGone = [&connection] { return connection.ClientGone(); };
    const TLog& log = handler.Context.Log;
    TOutcome outcome;
    outcome.Type = request.Type;
    switch (request.Type) {
    case TRequestType::IssueCard: {
        outcome.RoomCode = EscapeForLog(request.IssueCard.RoomCode);
        TIssueCardRun run = handler.DoIssueCard(request.IssueCard, outcome.CardNo, clientGone);
        if (run.Result == TIssueCardResult::ClientGone) {
            DropForGoneClient(log);
        }
        if (run.DriverError) {
            // The card may be on the encoder, but its number is unknown: the client hears a failure. The
            // message may quote what the encoder sent.
            log.Write(EscapeForLog(*run.DriverError));
            outcome.CardNo = 0;
        }
        outcome.Done = run.Result == TIssueCardResult::Issued;
        outcome.Writes = std::move(run.Writes);
        break;
    }
    case TRequestType::ReadCard:
        if (clientGone()) {
            DropForGoneClient(log);
        }
        outcome.Done = handler.DoReadCard(outcome.CardNo);
        if (!outcome.Done) {
            outcome.CardNo = 0;
        }
        break;
    case TRequestType::EraseCard:
        if (clientGone()) {
            DropForGoneClient(log);
        }
        outcome.Done = handler.DoEraseCard();
        break;
    case TRequestType::Other:
        break;
    }
    return outcome;
}

} // namespace

void TDoorlockMessageHandler::ProcessMessage(TConnection& connection, const std::string& text) {
    const TLog& log = Context.Log;
    const TRequest request = ParseRequest(text);
    // The request is logged as it came before anything can fail on it; its entries go in one write, so
    // other requests' entries never come between them.
    const std::string received = "收到消息: \r\n" + EscapeForLog(text);
    if (request.Type == TRequestType::Other) {
        if (request.Fault) {
            log.Write(received);
            Raise(*request.Fault);
        }
        // A type that names no operation has nothing to do and nothing to answer, so it waits for no encoder.
        log.Write({received, "执行操作->", "完成一次操作"});
        return;
    }
    log.Write({received, "执行操作->"});
    if (request.Fault) {
        // A body that cannot be read touches neither the store nor the encoder.
        Raise(*request.Fault);
    }

    TOutcome outcome = [&] {
        const std::unique_lock encoder = EncoderTurn(Context, connection);
        return RunVerb(*this, request, connection);
    }();
    // Nothing is answered before the card's writes are durable; the encoder already serves the next run.
    outcome.Writes.Finish();
    const TReply reply = ReplyTo(outcome);
    // The outcome is in the log before the answer goes out.
    log.Write({reply.Entry, "完成一次操作"});
    SendResponse(connection, reply.Response);
}

TIssueCardRun TDoorlockMessageHandler::DoIssueCard(const TIssueCardValues& sent, int64_t& CardNo,
                                                   const std::function<bool()>& ClientGone) {
    return RunIssueCard(Context, sent, TIssueCardCaller::Request, CardNo, ClientGone);
}

bool TDoorlockMessageHandler::DoReadCard(int64_t& CardNo) {
    return Context.Driver.ReadCard(CardNo);
}

bool TDoorlockMessageHandler::DoEraseCard() {
    return Context.Driver.EraseCard();
}

void TDoorlockMessageHandler::SendResponse(TConnection& connection, const TResponse& response) {
    std::string bytes = ResponseToXml(response);
    bytes.push_back('\0');
    try {
        connection.WriteBytes(bytes);
    } catch (const std::exception&) {
        // The client has gone; the request is finished all the same.
    }
}

std::string TDoorlockMessageHandler::ResponseToXml(const TResponse& response) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + response.ResultCode +
           "</ResultCode><ResultMessage>" + response.ResultMessage + "</ResultMessage><CardNo>" +
           std::to_string(response.CardNo) + "</CardNo></DoorResponse>";
}
