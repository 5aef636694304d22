// A stand-in for doorlock-rfbridge.exe that runs without Wine: it speaks the bridge's protocol over its
// standard input and output like the real one, answering as a healthy vendor DLL would, and misbehaves on
// one call when told to. Every call it receives goes, as one line, to the record file first.
//   fake-rfbridge RECORD serve
//   fake-rfbridge RECORD die|hang|garbage|wrongcall|short N     misbehave on the N-th call in RECORD, so that
//                                                                a bridge started after it serves again
//   fake-rfbridge RECORD noready                                 never say Ready
//   fake-rfbridge RECORD crashbeforeready                        say a thread crashed, instead of Ready
//   fake-rfbridge RECORD codepage                                serve, with the ANSI code page 437
//   fake-rfbridge RECORD unloaded CUE                            scRFwt7.dll did not load while the file CUE
//                                                                exists: its calls are answered Unavailable
//   fake-rfbridge RECORD crash|overrun N                         on the N-th call, say the DLL crashed in
//                                                                ReadCardID and end, or that it overran the
//                                                                card number's buffer and run on
//   fake-rfbridge RECORD cut                                     serve, with every ReadSysPasCard text cut

#include "encoder/RfBridgeProtocol.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

bool ReadExactly(char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t got = ::read(STDIN_FILENO, bytes, count);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

void WriteAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data() + sent, bytes.size() - sent);
        if (wrote <= 0) {
            std::exit(0);
        }
        sent += static_cast<std::size_t>(wrote);
    }
}

std::string Hex(std::string_view bytes) {
    std::string text;
    char digits[3];
    for (const char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(c));
        text += digits;
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 64;
    }
    const std::string record = argv[1];
    const std::string mode = argv[2];
    const int misbehaveAt = argc > 3 && mode != "unloaded" ? std::atoi(argv[3]) : 0;
    if (mode == "noready") {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
    using rfbridge::TCall;
    if (mode == "crashbeforeready") {
        WriteAll(rfbridge::MessageFrame(rfbridge::TCrashed{static_cast<int32_t>(0xC0000005u), ""}));
        return 5;
    }
    const bool unloaded = mode == "unloaded" && argc > 3 && ::access(argv[3], F_OK) == 0;
    const std::string notLoaded = "no entry point WriteCardXX: error 127";
    WriteAll(rfbridge::TFrameWriter(TCall::Ready)
                 .Number(static_cast<int32_t>(rfbridge::ProtocolVersion))
                 .Number(mode == "codepage" ? 437 : 936)
                 .Number(unloaded ? 0 : 1)
                 .Text(unloaded ? notLoaded : "")
                 .Number(1)
                 .Text("")
                 .Frame());
    for (;;) {
        char header[4];
        if (!ReadExactly(header, sizeof header)) {
            return 0;
        }
        const auto size = rfbridge::FrameLength(std::string_view(header, sizeof header));
        if (!size) {
            return 2;
        }
        std::string body(*size, '\0');
        if (!ReadExactly(body.data(), body.size())) {
            return 0;
        }
        int call = 1;
        {
            std::ifstream earlier(record);
            for (std::string line; std::getline(earlier, line);) {
                ++call;
            }
        }
        std::ofstream(record, std::ios::app) << body.substr(0, 1) << ' ' << Hex(body.substr(1)) << '\n';
        if (call == misbehaveAt) {
            if (mode == "die") {
                std::_Exit(3);
            }
            if (mode == "hang") {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
            if (mode == "garbage") {
                WriteAll(std::string("\xFF\xFF\xFF\x7F garbage", 12));
                continue;
            }
            if (mode == "wrongcall") {
                WriteAll(rfbridge::TFrameWriter(TCall::CloseCom).Number(0).Number(1).Frame());
                continue;
            }
            if (mode == "crash") {
                WriteAll(rfbridge::TFrameWriter(TCall::Crashed)
                             .Number(static_cast<int32_t>(0xC0000005u))
                             .Text("ReadCardID")
                             .Frame());
                std::_Exit(5);
            }
            if (mode == "overrun") {
                WriteAll(rfbridge::TFrameWriter(TCall::Failed)
                             .Text("ReadCardID写入的卡号超出了100字节的缓冲区")
                             .Frame());
                continue;
            }
            if (mode == "short") {
                WriteAll(rfbridge::TFrameWriter(static_cast<TCall>(body[0])).Frame());
                continue;
            }
        }
        rfbridge::TFrameReader reader(body);
        const auto kind = reader.Call();
        if (unloaded && kind != TCall::ReadSysPasCard) {
            WriteAll(rfbridge::TFrameWriter(TCall::Unavailable).Text(notLoaded).Frame());
            continue;
        }
        rfbridge::TFrameWriter answer(kind.value_or(TCall::Unavailable));
        int32_t number = 0;
        switch (kind.value_or(TCall::Unavailable)) {
        case TCall::ReadCardId:
            answer.Number(0).Text("1F");
            break;
        case TCall::ReadSysPasCard:
            reader.Number(number);
            if (number == 5) {
                answer.Number(1).Text("").Number(0);
            } else {
                answer.Number(0).Text("HOTEL" + std::to_string(number)).Number(mode == "cut" ? 1 : 0);
            }
            break;
        default:
            answer.Number(0);
            break;
        }
        WriteAll(answer.Number(7).Frame());
    }
}
