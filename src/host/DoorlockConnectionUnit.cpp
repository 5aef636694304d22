#include "host/DoorlockConnectionUnit.h"

#include "common/TextUnit.h"
#include "host/TcpConnectionUnit.h"
#include "records/LogFileUnit.h"
#include "requests/DoorlockMessageHandlerUnit.h"

void ServeDoorlockConnection(TTcpConnection& connection) noexcept {
    {
        TDoorlockMessageHandler handler;
        try {
            const std::string request = DecodeStrictUtf8(connection.ReadRequest());
            handler.ProcessMessage(connection, request);
        } catch (const EClientGone&) {
            // The handler has logged it.
        } catch (const ERequestError& error) {
            // The client gets no answer; the log says why.
            Log(std::string("请求处理失败: ") + error.what());
        } catch (...) {
            // The client gets no answer; the handler has logged what it got to.
        }
    }
    // The listener's thread finishes the close once the client has read the answer and gone.
    connection.CloseOrLinger();
}
