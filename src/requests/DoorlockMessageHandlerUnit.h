#pragma once

#include <cstdint>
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

    bool DoIssueCard(const pugi::xml_node& root, int64_t& CardNo);
    bool DoReadCard(int64_t& CardNo);
    bool DoEraseCard();

    // Writes the answer in UTF-8 and one zero byte; a failed write is swallowed.
    void SendResponse(TConnection& connection, const TResponse& response);
    static std::string ResponseToXml(const TResponse& response);
};
