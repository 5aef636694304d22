#pragma once

class TTcpConnection;

// The listener's per-connection handling of the door-lock port: reads one request up to its zero byte,
// decodes it, has a fresh TDoorlockMessageHandler serve it, then closes the connection (or leaves it to
// linger until the client's end, see TTcpConnection::CloseOrLinger). A failure ends the
// connection without an answer and without a log entry of its own.
void ServeDoorlockConnection(TTcpConnection& connection) noexcept;
