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
};
