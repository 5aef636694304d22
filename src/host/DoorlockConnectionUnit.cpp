#include "host/DoorlockConnectionUnit.h"

#include "common/TextUnit.h"
#include "host/TcpConnectionUnit.h"
#include "requests/DoorlockMessageHandlerUnit.h"

void ServeDoorlockConnection(TTcpConnection& connection) noexcept {
    {
        TDoorlockMessageHandler handler;
        try {
            const std::string request = DecodeStrictUtf8(connection.ReadRequest());
            handler.ProcessMessage(connection, request);
        } catch (...) {
            // The client gets no answer; the handler has logged what it got to.
        }
    }
    connection.Close();
}
