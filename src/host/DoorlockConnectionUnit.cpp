#include "host/DoorlockConnectionUnit.h"

#include "common/TextUnit.h"
#include "host/TcpConnectionUnit.h"
#include "records/LogFileUnit.h"
#include "requests/DoorlockMessageHandlerUnit.h"

namespace {

// A request that ended without an answer leaves its reason in the log; a written card that nothing recorded
// goes on stderr too, for whoever watches the service rather than the log.
void LogUnanswered(const TLog& log, const TReason<TRequestEnd>& reason) {
    switch (reason.Cause) {
    case TRequestEnd::ClientGone:
        // The handler has logged it.
        return;
    case TRequestEnd::WrittenCardUnknown:
        log.WriteAndReport("请求处理失败: " + reason.Text);
        return;
    case TRequestEnd::Unreadable:
    case TRequestEnd::Stopped:
    case TRequestEnd::EncoderAnswerUnreadable:
        break;
    }
    log.Write("请求处理失败: " + reason.Text);
}

} // namespace

void ServeDoorlockConnection(const TRequestContext& context, TTcpConnection& connection) noexcept {
    {
        const TLog& log = context.Log;
        TDoorlockMessageHandler handler(context);
        try {
            const std::string request = DecodeStrictUtf8(connection.ReadRequest());
            const TRequestOutcome served = handler.ProcessMessage(connection, request);
            if (!served) {
                LogUnanswered(log, served.Reason());
            }
        } catch (const ESocketError&) {
            // The client went before its request was whole, or sent more than a request may hold.
        } catch (const std::exception& error) {
            // What nothing below catches ends the request unanswered, and the log says why after what the
            // handler got to.
            log.Write("请求处理失败: " + EscapeForLog(error.what()));
        } catch (...) {
            log.Write("请求处理失败: 未知异常");
        }
    }
    // The listener's thread finishes the close once the client has read the answer and gone.
    connection.CloseOrLinger();
}
