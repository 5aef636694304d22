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
#include <utility>

namespace {

// What a verb did, for its answer and its log entry.
struct TVerbOutcome {
    TRequestType Type = TRequestType::Other;
    bool Done = false;
    int64_t CardNo = 0;
    // IssueCard: the room code as the log quotes it.
    std::string RoomCode;
};

struct TReply {
    TResponse Response;
    std::string Entry;
};

// The one place where an outcome becomes the answer and the log's entry for it.
TReply ReplyTo(const TVerbOutcome& outcome) {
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

// A request that cannot be read ends unanswered; a date that does not read is quoted as the request had it.
TReason<TRequestEnd> Unanswered(const TRequestFault& fault) {
    return Failure(fault.Kind == TRequestFault::TKind::BadTime ? EscapeForLog(fault.Reason) : fault.Reason,
                   TRequestEnd::Unreadable);
}

// A client that has gone gets no card: the front desk saw a failure and will issue again, and a card
// written now would be a second valid card for the room.
TReason<TRequestEnd> DropForGoneClient(const TLog& log) {
    log.Write("客户端已断开连接，请求未执行");
    return Failure("请求执行前客户端已断开连接", TRequestEnd::ClientGone);
}

TReason<TRequestEnd> StoppedWhileWaiting() {
    return Failure("请求等待门锁编码器时监听服务器已停止", TRequestEnd::Stopped);
}

// The encoder serves one run at a time, an issue-card run with its store calls included. A request still
// waiting when the listener stops, or whose client has gone, leaves with what the log already holds: no
// encoder, no store, no answer.
TResult<std::unique_lock<TFairLock>, TRequestEnd> EncoderTurn(const TRequestContext& context,
                                                              TConnection& connection) {
    const auto abandoned = [&connection] { return connection.Stopping() || connection.ClientGone(); };
    if (!context.EncoderLock.LockUnless(abandoned)) {
        if (!connection.Stopping()) {
            return DropForGoneClient(context.Log);
        }
        return StoppedWhileWaiting();
    }
    std::unique_lock encoder(context.EncoderLock, std::adopt_lock);
    if (!connection.BeginRun()) {
        return StoppedWhileWaiting();
    }
    return encoder;
}

// The request's verb, in its turn at the encoder; what it stored goes into writes, which the caller finishes
// once the encoder is free, whatever the outcome. A gone client is noticed while it waits for the lock, and
// in every case before the encoder is used. A driver that raises (the encoder's answer cannot be read) ends
// the request unanswered.
TResult<TVerbOutcome, TRequestEnd> RunVerb(TDoorlockMessageHandler& handler, const TRequest& request,
                                           const TConnection& connection, TStagedWrites& writes) {
    const auto clientGone = [&connection] { return connection.ClientGone(); };
    const TLog& log = handler.Context.Log;
    TVerbOutcome outcome;
    outcome.Type = request.Type;
    switch (request.Type) {
    case TRequestType::IssueCard: {
        outcome.RoomCode = EscapeForLog(request.IssueCard.RoomCode);
        TIssueCardRun run = handler.DoIssueCard(request.IssueCard, outcome.CardNo, clientGone);
        writes = std::move(run.Writes);
        if (!run.Result) {
            if (run.Result.Cause() == TIssueCardEnd::ClientGone) {
                return DropForGoneClient(log);
            }
            // The card opens the room, yet nothing records it and the client hears nothing: the front desk
            // must find it in the log to erase it.
            return Failure("房间(" + outcome.RoomCode + ")的卡已写入，但卡号无法读取(" +
                               EscapeForLog(run.Result.Why()) + ")，未记录也未应答，请注销这张卡后重新发卡",
                           TRequestEnd::WrittenCardUnknown);
        }
        outcome.Done = run.Result.Value() == TIssueCardResult::Issued;
        break;
    }
    case TRequestType::ReadCard:
        if (clientGone()) {
            return DropForGoneClient(log);
        }
        try {
            outcome.Done = handler.DoReadCard(outcome.CardNo);
        } catch (const std::exception& error) {
            // The message may quote what the encoder sent.
            return Failure(EscapeForLog(error.what()), TRequestEnd::EncoderAnswerUnreadable);
        }
        if (!outcome.Done) {
            outcome.CardNo = 0;
        }
        break;
    case TRequestType::EraseCard:
        if (clientGone()) {
            return DropForGoneClient(log);
        }
        outcome.Done = handler.DoEraseCard();
        break;
    case TRequestType::Other:
        break;
    }
    return outcome;
}

} // namespace

TRequestOutcome TDoorlockMessageHandler::ProcessMessage(TConnection& connection, const std::string& text) {
    const TLog& log = Context.Log;
    const TRequest request = ParseRequest(text);
    // The request is logged as it came before anything can fail on it; its entries go in one write, so
    // other requests' entries never come between them.
    const std::string received = "收到消息: \r\n" + EscapeForLog(text);
    if (request.Type == TRequestType::Other) {
        if (request.Fault) {
            log.Write(received);
            return Unanswered(*request.Fault);
        }
        // A type that names no operation has nothing to do and nothing to answer, so it waits for no encoder.
        log.Write({received, "执行操作->", "完成一次操作"});
        return {};
    }
    log.Write({received, "执行操作->"});
    if (request.Fault) {
        // A body that cannot be read touches neither the store nor the encoder.
        return Unanswered(*request.Fault);
    }

    TStagedWrites writes;
    const TResult<TVerbOutcome, TRequestEnd> outcome = [&]() -> TResult<TVerbOutcome, TRequestEnd> {
        TResult<std::unique_lock<TFairLock>, TRequestEnd> encoder = EncoderTurn(Context, connection);
        if (!encoder) {
            return std::move(encoder).Reason();
        }
        return RunVerb(*this, request, connection, writes);
    }();
    // Nothing is answered before the card's writes are durable; the encoder already serves the next run.
    writes.Finish();
    if (!outcome) {
        return outcome.Reason();
    }
    const TReply reply = ReplyTo(outcome.Value());
    // The outcome is in the log before the answer goes out.
    log.Write({reply.Entry, "完成一次操作"});
    SendResponse(connection, reply.Response);
    return {};
}

TIssueCardRun TDoorlockMessageHandler::DoIssueCard(const TIssueCardValues& sent, int64_t& CardNo,
                                                   const std::function<bool()>& clientGone) {
    return RunIssueCard(Context, sent, TIssueCardCaller::Request, CardNo, clientGone);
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
