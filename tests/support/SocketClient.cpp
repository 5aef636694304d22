/*
 * Reads one byte at a time against a single deadline for the whole answer, so a server that
 * trickles bytes cannot stretch the wait and nothing beyond the terminator is taken from the
 * socket.
 */
#include "SocketClient.h"

std::optional<std::string> TSocketClient::ReceiveUntil(char terminator, std::chrono::milliseconds limit) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        if (!Readable(left)) {
            continue;
        }
        char c;
        if (ReceiveByte(c) <= 0) {
            return received;
        }
        received += c;
        if (c == terminator) {
            return received;
        }
    }
}
