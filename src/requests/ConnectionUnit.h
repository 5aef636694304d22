#pragma once

#include <string_view>

// The one thing a request handler needs of a client connection.
class TConnection {
public:
    TConnection() = default;
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;
    virtual ~TConnection() = default;

    // Writes the whole block; raises std::exception when the peer has gone.
    virtual void WriteBytes(std::string_view bytes) = 0;

    // True once the client has closed or reset its connection, so that no answer can reach it. A client that
    // only shuts down its sending side looks the same on the wire and counts as gone too.
    virtual bool ClientGone() const { return false; }

    // True once the listener has begun to stop: a request not yet inside its encoder run gives up.
    virtual bool Stopping() const { return false; }
    // Called with the encoder lock held, as the encoder run begins. From then on a stopping listener lets the
    // run finish and its answer go out before it closes the connection. False when the listener is
    // already stopping, and the request then gives up without touching the encoder.
    virtual bool BeginRun() { return !Stopping(); }
};
