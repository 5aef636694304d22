#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace pugi {
class xml_node;
}
class TConnection;

// Ends a request without an answer: unreadable text, no root element, a missing element, an unreadable date.
class ERequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends a request whose client has gone before the encoder took it: nothing is done, no answer is sent.
class EClientGone : public ERequestError {
public:
    EClientGone() : ERequestError("请求执行前客户端已断开连接") {}
};

// The answer record of one request.
struct TResponse {
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
    int64_t CardNo = 0;
};

// Serves one request of the door-lock protocol: logs it, dispatches on its type, answers and logs the
// outcome.
class TDoorlockMessageHandler {
public:
    // Raises ERequestError (or what a step raises) when the request ends without an answer.
    void ProcessMessage(TConnection& connection, const std::string& text);

    // Raises EClientGone when ClientGone says so right before the encoder would be called.
    bool DoIssueCard(const pugi::xml_node& root, int64_t& CardNo,
                     const std::function<bool()>& ClientGone = {});
    bool DoReadCard(int64_t& CardNo);
    bool DoEraseCard();

    // Writes the answer in UTF-8 and one zero byte; a failed write is swallowed.
    void SendResponse(TConnection& connection, const TResponse& response);
    static std::string ResponseToXml(const TResponse& response);

private:
    // What this request's card journaled, for its answer to wait on (within ProcessMessage only).
    int64_t journaled_ = 0;
};
