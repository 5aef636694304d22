#pragma once

#include "common/ResultUnit.h"
#include "operations/IssueCardRunUnit.h"

#include <cstdint>
#include <functional>
#include <string>

class TConnection;

// Why a request ended without an answer; the reason's text is what the listener logs after "请求处理失败: ".
enum class TRequestEnd {
    // No text, no readable XML, no root element, a missing element, a check-in or check-out that is no date.
    Unreadable,
    // The client had gone before the encoder took the request: nothing was done, and the handler has
    // logged it.
    ClientGone,
    // The listener stopped while the request waited for the encoder.
    Stopped,
    // The encoder's answer could not be read (a card identifier that is no number) on reading a card.
    EncoderAnswerUnreadable,
    // The same on issuing one: the card is written and valid, but its number is unknown and nothing was
    // recorded for it, so the front desk must erase it; the reason says so and names the room.
    WrittenCardUnknown,
};
using TRequestOutcome = TOutcomeOf<TRequestEnd>;

// The answer record of one request. Its RequestID is always empty: no request identifier is taken from the
// request, so the answer's element is written empty and the record holds none.
struct TResponse {
    std::string ResultCode;
    std::string ResultMessage;
    int64_t CardNo = 0;
};

// Serves one request of the door-lock protocol: reads it (ParseRequest), runs its verb in its turn at the
// encoder, finishes what the verb stored, then makes the outcome its log entry and its answer. Everything it
// uses comes from the context it is made with.
class TDoorlockMessageHandler {
public:
    explicit TDoorlockMessageHandler(const TRequestContext& context) : Context(context) {}

    // Done when the request was answered or needs no answer; otherwise why it ended without one.
    TRequestOutcome ProcessMessage(TConnection& connection, const std::string& text);

    // The verbs, each run with the encoder lock held. DoIssueCard takes the body's values as sent, which
    // RunIssueCard moves by the delay settings; ClientGone is asked right before the encoder would be
    // called. DoReadCard raises what the driver raises.
    TIssueCardRun DoIssueCard(const TIssueCardValues& sent, int64_t& CardNo,
                              const std::function<bool()>& clientGone = {});
    bool DoReadCard(int64_t& CardNo);
    bool DoEraseCard();

    // Writes the answer in UTF-8 and one zero byte; a failed write is swallowed.
    void SendResponse(TConnection& connection, const TResponse& response);
    static std::string ResponseToXml(const TResponse& response);

    const TRequestContext Context;
};
