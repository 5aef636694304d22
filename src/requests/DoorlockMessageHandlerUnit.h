#pragma once

#include "operations/IssueCardRunUnit.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

class TConnection;

// Ends a request without an answer: unreadable text, no root element, a missing element.
class ERequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends a request whose client has gone before the encoder took it: nothing is done, no answer is sent.
class EClientGone : public ERequestError {
public:
    EClientGone() : ERequestError("请求执行前客户端已断开连接") {}
};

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

    // Raises ERequestError (or what a step raises) when the request ends without an answer.
    void ProcessMessage(TConnection& connection, const std::string& text);

    // The verbs, each run with the encoder lock held. DoIssueCard takes the body's values as sent, which
    // RunIssueCard moves by the delay settings; ClientGone is asked right before the encoder would be
    // called.
    TIssueCardRun DoIssueCard(const TIssueCardValues& sent, int64_t& CardNo,
                              const std::function<bool()>& ClientGone = {});
    bool DoReadCard(int64_t& CardNo);
    bool DoEraseCard();

    // Writes the answer in UTF-8 and one zero byte; a failed write is swallowed.
    void SendResponse(TConnection& connection, const TResponse& response);
    static std::string ResponseToXml(const TResponse& response);

    const TRequestContext Context;
};
