#include "host/DoorlockConnectionUnit.h"

#include "common/TextUnit.h"
#include "host/TcpConnectionUnit.h"
#include "records/LogFileUnit.h"
#include "requests/DoorlockMessageHandlerUnit.h"

void ServeDoorlockConnection(const TRequestContext& context, TTcpConnection& connection) noexcept {
    {
        const TLog& log = context.Log;
        TDoorlockMessageHandler handler(context);
        try {
            const std::string request = DecodeStrictUtf8(connection.ReadRequest());
            handler.ProcessMessage(connection, request);
        } catch (const EClientGone&) {
            // The handler has logged it.
        } catch (const ERequestError& error) {
            // The client gets no answer; the log says why.
            log.Write(std::string("请求处理失败: ") + error.what());
        } catch (const ESocketError&) {
            // The client went before its request was whole, or sent more than a request may hold.
        } catch (const std::exception& error) {
            // The encoder's answer could not be read (a card number that is none, say): no answer, and the
            // log says why after what the handler got to.
            log.Write("请求处理失败: " + EscapeForLog(error.what()));
        } catch (...) {
            log.Write("请求处理失败: 未知异常");
        }
    }
    // The listener's thread finishes the close once the client has read the answer and gone.
    connection.CloseOrLinger();
}
