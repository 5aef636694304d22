// doorlock-rfbridge.exe: the 32-bit Windows program through which the server calls the vendor's encoder
// DLLs under Wine. It loads scRFwt7.dll and scRFwt8.dll from its own folder, answers the server's calls on
// its standard input and output (RfBridgeProtocol.h) and ends, exit code 0, when its input closes: a server
// that goes, however it goes, takes the bridge with it.
//   doorlock-rfbridge.exe [--trace]
// --trace: after each answer, one line on the standard error with the call, its arguments and result, the
// microseconds spent inside the DLL and the bridge's own microseconds for the call (reading its fields,
// writing its answer), as measured inside the bridge.

#include "encoder/RfBridgeProtocol.h"
#include "encoder/scRFwt7.h"
#include "encoder/scRFwt8.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

// The entry points, typed from the same declarations the server uses.
struct TFunctions {
    decltype(&::OPEN_COM) OPEN_COM = nullptr;
    decltype(&::CLOSE_COM) CLOSE_COM = nullptr;
    decltype(&::myRFGuestCard) myRFGuestCard = nullptr;
    decltype(&::ReadCardID) ReadCardID = nullptr;
    decltype(&::WriteCardXX) WriteCardXX = nullptr;
    decltype(&::ReadSysPasCard) ReadSysPasCard = nullptr;
};

// The identifier buffer ReadCardID fills, as the driver hands it over; the guard behind it stays zero so a
// library that writes no NUL still ends inside our memory.
constexpr std::size_t CardIdBufferSize = 100;

std::string OwnFolder() {
    std::array<char, MAX_PATH + 1> path{};
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), MAX_PATH);
    std::string file(path.data(), length);
    const std::size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string SystemMessage(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return "error " + std::to_string(error) + (message.empty() ? "" : " (" + message + ")");
}

template <typename TEntry> bool Find(HMODULE module, const char* name, TEntry& entry, std::string& error) {
    // By the plain name: stdcall decoration (OPEN_COM@4) is the exporter's business.
    const FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) {
        error = std::string("no entry point ") + name + ": " + SystemMessage(GetLastError());
        return false;
    }
    entry = reinterpret_cast<TEntry>(reinterpret_cast<void*>(address));
    return true;
}

HMODULE Load(const std::string& path, std::string& error) {
    const HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error = path + ": " + SystemMessage(GetLastError());
    }
    return module;
}

class TChannel {
public:
    TChannel(HANDLE input, HANDLE output) : input_(input), output_(output) {}

    // False at the end of the input or when it fails.
    bool ReadExactly(char* bytes, std::size_t count) {
        while (count > 0) {
            DWORD got = 0;
            if (!ReadFile(input_, bytes, static_cast<DWORD>(count), &got, nullptr) || got == 0) {
                return false;
            }
            bytes += got;
            count -= got;
        }
        return true;
    }

    bool Write(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            DWORD wrote = 0;
            if (!WriteFile(output_, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &wrote,
                           nullptr) ||
                wrote == 0) {
                return false;
            }
            sent += wrote;
        }
        return true;
    }

private:
    HANDLE input_;
    HANDLE output_;
};

class TStopwatch {
public:
    TStopwatch() {
        QueryPerformanceFrequency(&frequency_);
        QueryPerformanceCounter(&start_);
    }
    int32_t Microseconds() const {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return static_cast<int32_t>((now.QuadPart - start_.QuadPart) * 1'000'000 / frequency_.QuadPart);
    }

private:
    LARGE_INTEGER frequency_{};
    LARGE_INTEGER start_{};
};

// A text as the trace shows it: printable ASCII as it is, any other byte (GBK's among them) as \xHH.
std::string Printable(std::string_view text) {
    std::string shown = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            shown += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    return shown + "\"";
}

const char* EntryName(rfbridge::TCall call) {
    switch (call) {
    case rfbridge::TCall::OpenCom:
        return "OPEN_COM";
    case rfbridge::TCall::CloseCom:
        return "CLOSE_COM";
    case rfbridge::TCall::GuestCard:
        return "myRFGuestCard";
    case rfbridge::TCall::ReadCardId:
        return "ReadCardID";
    case rfbridge::TCall::WriteCardXX:
        return "WriteCardXX";
    case rfbridge::TCall::ReadSysPasCard:
        return "ReadSysPasCard";
    default:
        return "?";
    }
}

struct TAnswer {
    // The frame to send; empty when the call is malformed.
    std::string Frame;
    int32_t LibraryMicroseconds = 0;
    // The call, its arguments and its result, when traced.
    std::string Trace;
};

TAnswer Answer(const TFunctions& functions, const std::string (&unavailable)[2], std::string_view body,
               bool trace) {
    using rfbridge::TCall;
    rfbridge::TFrameReader reader(body);
    const std::optional<TCall> call = reader.Call();
    if (!call) {
        return {};
    }
    TAnswer result;
    int32_t number = 0;
    std::string text;
    const bool scRFwt8 = *call == TCall::ReadSysPasCard;
    switch (*call) {
    case TCall::OpenCom:
    case TCall::ReadSysPasCard:
        if (!reader.Number(number)) {
            return {};
        }
        break;
    case TCall::GuestCard:
    case TCall::WriteCardXX:
        if (!reader.Text(text)) {
            return {};
        }
        break;
    case TCall::CloseCom:
    case TCall::ReadCardId:
        break;
    default:
        return {};
    }
    if (!reader.AtEnd()) {
        return {};
    }
    const std::string& missing = unavailable[scRFwt8 ? 1 : 0];
    if (!missing.empty()) {
        result.Frame = rfbridge::TFrameWriter(TCall::Unavailable).Text(missing).Frame();
        if (trace) {
            result.Trace = std::string(EntryName(*call)) + ": " + (scRFwt8 ? "scRFwt8.dll" : "scRFwt7.dll") +
                           " not loaded";
        }
        return result;
    }

    rfbridge::TFrameWriter answer(*call);
    int32_t code = 0;
    const char* pointer = nullptr;
    std::array<char, CardIdBufferSize + 1> buffer{};
    {
        const TStopwatch watch;
        switch (*call) {
        case TCall::OpenCom:
            code = functions.OPEN_COM(number);
            break;
        case TCall::CloseCom:
            code = functions.CLOSE_COM();
            break;
        case TCall::GuestCard:
            // The text's own bytes (GBK) with its NUL, unchanged.
            code = functions.myRFGuestCard(text.c_str());
            break;
        case TCall::WriteCardXX:
            code = functions.WriteCardXX(text.c_str());
            break;
        case TCall::ReadCardId:
            code = functions.ReadCardID(buffer.data());
            break;
        case TCall::ReadSysPasCard:
            // The library keeps the text: copied at once (below), never released.
            pointer = functions.ReadSysPasCard(number);
            break;
        default:
            return {};
        }
        result.LibraryMicroseconds = watch.Microseconds();
    }
    std::string shown;
    if (*call == TCall::ReadSysPasCard) {
        answer.Number(pointer == nullptr ? 1 : 0).Text(pointer == nullptr ? "" : pointer);
        if (trace) {
            shown = std::string(EntryName(*call)) + "(" + std::to_string(number) +
                    ") = " + (pointer == nullptr ? std::string("NULL") : Printable(pointer));
        }
    } else {
        answer.Number(code);
        const std::string_view cardId(buffer.data(), strnlen(buffer.data(), CardIdBufferSize));
        if (*call == TCall::ReadCardId) {
            answer.Text(cardId);
        }
        if (trace) {
            const bool withText = *call == TCall::GuestCard || *call == TCall::WriteCardXX;
            shown = std::string(EntryName(*call)) + "(" +
                    (*call == TCall::OpenCom ? std::to_string(number)
                     : withText              ? Printable(text)
                                             : "") +
                    ") = " + std::to_string(code);
            if (*call == TCall::ReadCardId) {
                shown += ", buffer " + Printable(cardId);
            }
        }
    }
    result.Trace = std::move(shown);
    result.Frame = answer.Number(result.LibraryMicroseconds).Frame();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0) {
            trace = true;
        } else {
            std::fprintf(stderr, "doorlock-rfbridge: unknown option '%s'\n", argv[i]);
            return 64;
        }
    }
    // Only frames go to the server: the descriptor it reads is kept aside, and whatever the DLLs print to the
    // standard output goes to the standard error instead.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &output,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
        std::fprintf(stderr, "doorlock-rfbridge: no standard output: %s\n",
                     SystemMessage(GetLastError()).c_str());
        return 1;
    }
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    _dup2(_fileno(stderr), _fileno(stdout));
    // Its lines end in \n alone, as the server's own on the same standard error.
    _setmode(_fileno(stderr), _O_BINARY);
    // No error box would ever be seen: failures come back as results.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

    const std::string folder = OwnFolder();
    TFunctions functions;
    std::string unavailable[2];
    if (const HMODULE scRFwt7 = Load(folder + "scRFwt7.dll", unavailable[0])) {
        if (!Find(scRFwt7, "OPEN_COM", functions.OPEN_COM, unavailable[0]) ||
            !Find(scRFwt7, "CLOSE_COM", functions.CLOSE_COM, unavailable[0]) ||
            !Find(scRFwt7, "myRFGuestCard", functions.myRFGuestCard, unavailable[0]) ||
            !Find(scRFwt7, "ReadCardID", functions.ReadCardID, unavailable[0]) ||
            !Find(scRFwt7, "WriteCardXX", functions.WriteCardXX, unavailable[0])) {
            FreeLibrary(scRFwt7);
        }
    }
    if (const HMODULE scRFwt8 = Load(folder + "scRFwt8.dll", unavailable[1])) {
        if (!Find(scRFwt8, "ReadSysPasCard", functions.ReadSysPasCard, unavailable[1])) {
            FreeLibrary(scRFwt8);
        }
    }

    TChannel channel(input, output);
    rfbridge::TFrameWriter ready(rfbridge::TCall::Ready);
    ready.Number(static_cast<int32_t>(rfbridge::ProtocolVersion)).Number(static_cast<int32_t>(GetACP()));
    for (const std::string& reason : unavailable) {
        ready.Number(reason.empty() ? 1 : 0).Text(reason);
    }
    if (!channel.Write(ready.Frame())) {
        return 1;
    }

    for (;;) {
        std::array<char, rfbridge::FrameHeaderSize> header{};
        if (!channel.ReadExactly(header.data(), header.size())) {
            return 0; // the server has gone or closed our input: the normal end
        }
        const std::optional<uint32_t> size =
            rfbridge::FrameLength(std::string_view(header.data(), header.size()));
        if (!size) {
            std::fprintf(stderr, "doorlock-rfbridge: a frame of impossible length\n");
            return 2;
        }
        std::string body(*size, '\0');
        if (!channel.ReadExactly(body.data(), body.size())) {
            return 0;
        }
        // From the whole call read to its answer written: the bridge's part of the call, the DLL's included.
        const TStopwatch call;
        const TAnswer answer = Answer(functions, unavailable, body, trace);
        if (answer.Frame.empty()) {
            std::fprintf(stderr, "doorlock-rfbridge: a call it cannot read\n");
            return 2;
        }
        if (!channel.Write(answer.Frame)) {
            return 0;
        }
        if (trace) {
            const int32_t total = call.Microseconds();
            std::fprintf(stderr, "doorlock-rfbridge: %s: in the DLL %ld us, in the bridge %ld us\n",
                         answer.Trace.c_str(), static_cast<long>(answer.LibraryMicroseconds),
                         static_cast<long>(total - answer.LibraryMicroseconds));
        }
    }
}
