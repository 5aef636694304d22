#pragma once

class TTcpConnection;
struct TRequestContext;

// The listener's per-connection handling of the door-lock port: reads one request up to its zero byte,
// decodes it, has a fresh TDoorlockMessageHandler made with context serve it, then closes the connection (or
// leaves it to linger until the client's end, see TTcpConnection::CloseOrLinger). A failure ends the
// connection without an answer; its reason goes into the context's log.
void ServeDoorlockConnection(const TRequestContext& context, TTcpConnection& connection) noexcept;
