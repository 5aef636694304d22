// doorlock-rfbridge.exe: the 32-bit Windows program through which the server calls the vendor's encoder
// DLLs under Wine. It loads scRFwt7.dll and scRFwt8.dll from its own folder, answers the server's calls on
// the pipes it got as standard input and output (RfBridgeProtocol.h), which it keeps for itself: the DLLs
// get an empty standard input and standard output and error that go nowhere. It ends, exit code 0, when
// its input closes, even in the middle of a DLL call: a server that goes, however it goes, takes the bridge
// with it. An exception no one handles ends it with a last frame that says so, and no debugger.
//   doorlock-rfbridge.exe [--trace]
// --trace: after each answer, one line on the standard error with the call, its arguments and result, the
// microseconds spent inside the DLL and the bridge's own microseconds for the call (reading its fields,
// writing its answer), as measured inside the bridge.

#include "common/ResultUnit.h"
#include "encoder/RfBridgeProtocol.h"
#include "encoder/scRFwt7.h"
#include "encoder/scRFwt8.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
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

// The identifier buffer ReadCardID fills, as the driver hands it over.
constexpr std::size_t CardIdBufferSize = 100;

// The card-number buffer the DLL writes into, away from the bridge's own memory: the rest of its page holds
// a pattern that tells afterwards whether the DLL wrote beyond the buffer, and the page after it may not be
// touched at all, so that writing further faults before it reaches anything of ours.
class TGuardedBuffer {
public:
    explicit TGuardedBuffer(std::size_t size) : size_(size) {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        page_ = system.dwPageSize;
        base_ =
            static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (base_ != nullptr && !VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old)) {
            VirtualFree(base_, 0, MEM_RELEASE);
            base_ = nullptr;
        }
    }
    ~TGuardedBuffer() {
        if (base_ != nullptr) {
            VirtualFree(base_, 0, MEM_RELEASE);
        }
    }
    TGuardedBuffer(const TGuardedBuffer&) = delete;
    TGuardedBuffer& operator=(const TGuardedBuffer&) = delete;

    bool Usable() const { return base_ != nullptr; }
    // Zeroed, as a fresh buffer is, with the pattern behind it.
    char* Fresh() {
        std::memset(base_, 0, size_);
        std::memset(base_ + size_, Guard, page_ - size_);
        return base_;
    }
    bool Overrun() const {
        for (std::size_t i = size_; i < page_; ++i) {
            if (base_[i] != Guard) {
                return true;
            }
        }
        return false;
    }
    std::string_view Text() const { return std::string_view(base_, strnlen(base_, size_)); }

private:
    // Neither a NUL nor a hexadecimal digit: what a card number ends or goes on with.
    static constexpr char Guard = static_cast<char>(0xA5);
    const std::size_t size_;
    std::size_t page_ = 0;
    char* base_ = nullptr;
};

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

template <typename TEntry> TOutcome Find(HMODULE module, const char* name, TEntry& entry) {
    // By the plain name: stdcall decoration (OPEN_COM@4) is the exporter's business.
    const FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) {
        return Failure(std::string("no entry point ") + name + ": " + SystemMessage(GetLastError()));
    }
    entry = reinterpret_cast<TEntry>(reinterpret_cast<void*>(address));
    return {};
}

TResult<HMODULE> Load(const std::string& path) {
    const HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        return Failure(path + ": " + SystemMessage(GetLastError()));
    }
    return module;
}

// The bridge's own handles, duplicated away from the standard ones before any DLL loads: the frames' input
// and output, and the standard error for its own lines.
struct THandles {
    HANDLE Input = INVALID_HANDLE_VALUE;
    HANDLE Output = INVALID_HANDLE_VALUE;
    HANDLE Errors = INVALID_HANDLE_VALUE;
};

bool ReadExactly(HANDLE input, char* bytes, std::size_t count) {
    while (count > 0) {
        DWORD got = 0;
        if (!ReadFile(input, bytes, static_cast<DWORD>(count), &got, nullptr) || got == 0) {
            return false;
        }
        bytes += got;
        count -= got;
    }
    return true;
}

bool WriteAll(HANDLE output, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        DWORD wrote = 0;
        if (!WriteFile(output, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &wrote,
                       nullptr) ||
            wrote == 0) {
            return false;
        }
        sent += wrote;
    }
    return true;
}

// One line of the bridge's own on its standard error, which the DLLs do not share.
void Say(HANDLE errors, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length >= 0) {
        std::string line(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(line.data(), line.size(), format, again);
        line.back() = '\n';
        WriteAll(errors, line);
    }
    va_end(again);
}

// The frames from the server, read by a thread of their own so that the end of the input is seen at once,
// whatever the DLL is doing: the server has gone, and so does the bridge.
class TInbox {
public:
    enum class TKind { Call, End, Garbage };
    struct TMail {
        TKind Kind;
        std::string Body;
    };

    explicit TInbox(HANDLE input) : input_(input), reader_([this] { Read(); }) {}
    ~TInbox() { reader_.detach(); } // it blocks in ReadFile; the process's end takes it

    // The next frame, the end of the input or garbage; the bridge is busy with the call until Done.
    TMail Next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return mail_.has_value(); });
        TMail mail = std::move(*mail_);
        mail_.reset();
        busy_ = mail.Kind == TKind::Call;
        changed_.notify_all();
        return mail;
    }
    void Done() {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }

private:
    void Read() {
        for (;;) {
            std::array<char, rfbridge::FrameHeaderSize> header{};
            if (!ReadExactly(input_, header.data(), header.size())) {
                break;
            }
            const std::optional<uint32_t> size =
                rfbridge::FrameLength(std::string_view(header.data(), header.size()));
            if (!size) {
                Post({TKind::Garbage, {}});
                return;
            }
            std::string body(*size, '\0');
            if (!ReadExactly(input_, body.data(), body.size())) {
                break;
            }
            Post({TKind::Call, std::move(body)});
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !mail_.has_value(); });
        if (busy_) {
            // Inside a DLL call that may never return: no one waits for its answer.
            TerminateProcess(GetCurrentProcess(), 0);
        }
        mail_ = TMail{TKind::End, {}};
        changed_.notify_all();
    }

    void Post(TMail mail) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !mail_.has_value(); });
        mail_ = std::move(mail);
        changed_.notify_all();
    }

    const HANDLE input_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<TMail> mail_;
    bool busy_ = false;
    std::thread reader_;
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

// The frames to the server, from the main thread's answers and from a crash in any thread.
class TOutput {
public:
    explicit TOutput(HANDLE handle) : handle_(handle) {}
    bool Write(std::string_view frame) {
        std::lock_guard lock(mutex_);
        return WriteAll(handle_, frame);
    }
    // From the crash filter: waits a little for a frame another thread is writing, then writes anyway.
    void WriteLast(std::string_view frame) {
        for (int tries = 0; tries < 200; ++tries) {
            if (mutex_.try_lock()) {
                WriteAll(handle_, frame);
                mutex_.unlock();
                return;
            }
            Sleep(1);
        }
        WriteAll(handle_, frame);
    }

private:
    const HANDLE handle_;
    std::mutex mutex_;
};

// An exception no one handled, in any thread: the server hears its code and the entry point it happened
// in, once, and the bridge ends at once, so that Wine starts no debugger and prints no dump.
class TCrashReport {
public:
    explicit TCrashReport(TOutput& output) : output_(output) { current = this; }
    ~TCrashReport() { current = nullptr; }
    TCrashReport(const TCrashReport&) = delete;
    TCrashReport& operator=(const TCrashReport&) = delete;

    // Again after each DLL call: a DLL may change either.
    static void Install() {
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
        SetUnhandledExceptionFilter(&Filter);
    }
    void Enter(const char* entry) { entry_.store(entry); }
    void Leave() { entry_.store(""); }

private:
    static LONG WINAPI Filter(EXCEPTION_POINTERS* exception) {
        const DWORD code = exception != nullptr && exception->ExceptionRecord != nullptr
                               ? exception->ExceptionRecord->ExceptionCode
                               : 0;
        if (TCrashReport* report = current; report != nullptr && !report->reported_.exchange(true)) {
            report->output_.WriteLast(rfbridge::MessageFrame(
                rfbridge::TCrashed{static_cast<int32_t>(code), report->entry_.load()}));
        }
        TerminateProcess(GetCurrentProcess(), code);
        return EXCEPTION_EXECUTE_HANDLER;
    }

    // The filter Windows calls has no context of its own: the one report there is.
    static inline TCrashReport* current = nullptr;
    TOutput& output_;
    std::atomic<const char*> entry_{""};
    std::atomic<bool> reported_{false};
};

struct TAnswer {
    // The frame to send; empty when the call is malformed.
    std::string Frame;
    int32_t LibraryMicroseconds = 0;
    // The call, its arguments and its result, when traced.
    std::string Trace;
};

const char* const LibraryFiles[2] = {"scRFwt7.dll", "scRFwt8.dll"};

// What the calls are answered with.
struct TCallContext {
    const TFunctions& Functions;
    // Per library, why it did not load; empty when it did.
    const std::string (&Unavailable)[2];
    const bool Trace;
    TGuardedBuffer& CardBuffer;
    TCrashReport& Crash;
};

// The DLL's own part of a call: timed, and the crash filter set again after it, since a DLL may change it.
template <typename TDll> auto InDll(TDll dll, int32_t& microseconds) {
    const TStopwatch watch;
    const auto value = dll();
    microseconds = watch.Microseconds();
    TCrashReport::Install();
    return value;
}

// A call whose DLL returned what the bridge cannot pass on.
struct TCallFailure {
    // For the server, in Chinese.
    std::string Reason;
    // The result as the trace shows it.
    std::string Trace;
};

std::string Shown(int32_t number) {
    return std::to_string(number);
}
std::string Shown(const std::string& text) {
    return Printable(text);
}
template <typename TFields> std::string ShownFields(const TFields& fields) {
    std::string shown;
    std::apply([&](const auto&... values) { ((shown += (shown.empty() ? "" : ", ") + Shown(values)), ...); },
               TFields::Fields(fields));
    return shown;
}
std::string ShownResult(const rfbridge::TCode& result) {
    return std::to_string(result.Code);
}
std::string ShownResult(const rfbridge::TReadCardId::TResult& result) {
    return std::to_string(result.Code) + ", buffer " + Printable(result.CardId);
}
std::string ShownResult(const rfbridge::TReadSysPasCard::TResult& result) {
    return (result.Null ? std::string("NULL") : Printable(result.Text)) + (result.Cut ? ", cut" : "");
}

// One call of TCallType: its arguments read, its library checked, Run given them inside the entry point
// (for a crash report), its answer framed. Run fills the result, or says why the call failed.
template <typename TCallType, typename TRun>
TAnswer Serve(const TCallContext& context, rfbridge::TFrameReader& reader, TRun run) {
    typename TCallType::TArguments arguments;
    if (!rfbridge::ReadMessage(reader, arguments)) {
        return {};
    }
    TAnswer answer;
    if (const std::string& missing = context.Unavailable[TCallType::Library]; !missing.empty()) {
        answer.Frame = rfbridge::MessageFrame(rfbridge::TUnavailable{missing});
        if (context.Trace) {
            answer.Trace =
                std::string(TCallType::Name) + ": " + LibraryFiles[TCallType::Library] + " not loaded";
        }
        return answer;
    }
    typename TCallType::TResult result;
    context.Crash.Enter(TCallType::Name);
    const std::optional<TCallFailure> failure = run(arguments, result, answer.LibraryMicroseconds);
    context.Crash.Leave();
    answer.Frame = failure ? rfbridge::MessageFrame(rfbridge::TFailed{failure->Reason})
                           : rfbridge::AnswerFrame<TCallType>(result, answer.LibraryMicroseconds);
    if (context.Trace) {
        answer.Trace = std::string(TCallType::Name) + "(" + ShownFields(arguments) +
                       ") = " + (failure ? failure->Trace : ShownResult(result));
    }
    return answer;
}

TAnswer Answer(const TCallContext& context, std::string_view body) {
    using namespace rfbridge;
    TFrameReader reader(body);
    const std::optional<TCall> call = reader.Call();
    const TFunctions& dll = context.Functions;
    const auto fine = std::optional<TCallFailure>();
    switch (call.value_or(TCall::Ready)) {
    case TCall::OpenCom:
        return Serve<TOpenCom>(context, reader, [&](const auto& arguments, TCode& result, int32_t& us) {
            result.Code = InDll([&] { return dll.OPEN_COM(arguments.Port); }, us);
            return fine;
        });
    case TCall::CloseCom:
        return Serve<TCloseCom>(context, reader, [&](const auto&, TCode& result, int32_t& us) {
            result.Code = InDll([&] { return dll.CLOSE_COM(); }, us);
            return fine;
        });
    case TCall::GuestCard:
        return Serve<TGuestCard>(context, reader, [&](const auto& arguments, TCode& result, int32_t& us) {
            // The text's own bytes (GBK) with its NUL, unchanged.
            result.Code = InDll([&] { return dll.myRFGuestCard(arguments.GuestCardData.c_str()); }, us);
            return fine;
        });
    case TCall::WriteCardXX:
        return Serve<TWriteCardXX>(context, reader, [&](const auto& arguments, TCode& result, int32_t& us) {
            result.Code = InDll([&] { return dll.WriteCardXX(arguments.HotelId.c_str()); }, us);
            return fine;
        });
    case TCall::ReadCardId:
        return Serve<TReadCardId>(
            context, reader, [&](const auto&, TReadCardId::TResult& result, int32_t& us) {
                result.Code = InDll([&] { return dll.ReadCardID(context.CardBuffer.Fresh()); }, us);
                if (context.CardBuffer.Overrun()) {
                    return std::optional<TCallFailure>(TCallFailure{
                        "ReadCardID写入的卡号超出了" + std::to_string(CardIdBufferSize) + "字节的缓冲区",
                        std::to_string(result.Code) + ", beyond the buffer"});
                }
                result.CardId = context.CardBuffer.Text();
                return fine;
            });
    case TCall::ReadSysPasCard:
        return Serve<TReadSysPasCard>(
            context, reader, [&](const auto& arguments, TReadSysPasCard::TResult& result, int32_t& us) {
                // The library keeps the text: copied at once, never released.
                const char* pointer = InDll([&] { return dll.ReadSysPasCard(arguments.Index); }, us);
                // Read up to the bound only: what lies beyond a text that has no NUL is not the DLL's to
                // give.
                const std::size_t length = pointer == nullptr ? 0 : strnlen(pointer, MaxLibraryText + 1);
                result.Null = pointer == nullptr;
                result.Cut = length > MaxLibraryText;
                result.Text.assign(pointer == nullptr ? "" : pointer, result.Cut ? MaxLibraryText : length);
                return fine;
            });
    default:
        return {};
    }
}

// The standard handles and the CRT's descriptors 0 to 2 given over to NUL, the server's pipes and the
// standard error kept first as the bridge's own: no DLL code reads a frame or writes into one by accident.
bool SetStandardHandlesAside(THandles& own) {
    const HANDLE process = GetCurrentProcess();
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE* kept[3] = {&own.Input, &own.Output, &own.Errors};
    for (int i = 0; i < 3; ++i) {
        if (!DuplicateHandle(process, GetStdHandle(which[i]), process, kept[i], 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            std::fprintf(stderr, "doorlock-rfbridge: cannot keep standard handle %d: %s\n", i,
                         SystemMessage(GetLastError()).c_str());
            return false;
        }
    }
    const int empty = _open("NUL", _O_RDWR | _O_BINARY);
    if (empty < 0) {
        Say(own.Errors, "doorlock-rfbridge: cannot open NUL");
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The CRT's descriptors close their old handles (the kept ones are duplicates) and take NUL's.
    for (int fd = 0; fd < 3; ++fd) {
        _dup2(empty, fd);
    }
    _close(empty);
    for (int i = 0; i < 3; ++i) {
        SetStdHandle(which[i], reinterpret_cast<HANDLE>(_get_osfhandle(i)));
    }
    return true;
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
    THandles own;
    if (!SetStandardHandlesAside(own)) {
        return 1;
    }
    TOutput output(own.Output);
    TCrashReport crash(output);
    TCrashReport::Install();
    TGuardedBuffer cardBuffer(CardIdBufferSize);
    if (!cardBuffer.Usable()) {
        Say(own.Errors, "doorlock-rfbridge: no memory for the card buffer: %s",
            SystemMessage(GetLastError()).c_str());
        return 1;
    }

    const std::string folder = OwnFolder();
    TFunctions functions;
    // Why each library cannot be used; empty when it can.
    std::string unavailable[2];
    if (const TResult<HMODULE> scRFwt7 = Load(folder + LibraryFiles[0]); !scRFwt7) {
        unavailable[0] = scRFwt7.Why();
    } else {
        const HMODULE module = scRFwt7.Value();
        TOutcome found = Find(module, rfbridge::TOpenCom::Name, functions.OPEN_COM);
        found = found ? Find(module, rfbridge::TCloseCom::Name, functions.CLOSE_COM) : found;
        found = found ? Find(module, rfbridge::TGuestCard::Name, functions.myRFGuestCard) : found;
        found = found ? Find(module, rfbridge::TReadCardId::Name, functions.ReadCardID) : found;
        found = found ? Find(module, rfbridge::TWriteCardXX::Name, functions.WriteCardXX) : found;
        if (!found) {
            unavailable[0] = found.Why();
            FreeLibrary(module);
        }
    }
    if (const TResult<HMODULE> scRFwt8 = Load(folder + LibraryFiles[1]); !scRFwt8) {
        unavailable[1] = scRFwt8.Why();
    } else if (const TOutcome found =
                   Find(scRFwt8.Value(), rfbridge::TReadSysPasCard::Name, functions.ReadSysPasCard);
               !found) {
        unavailable[1] = found.Why();
        FreeLibrary(scRFwt8.Value());
    }
    // A DllMain may have changed them.
    TCrashReport::Install();

    rfbridge::TReady ready;
    ready.Version = static_cast<int32_t>(rfbridge::ProtocolVersion);
    ready.CodePage = static_cast<int32_t>(GetACP());
    for (int i = 0; i < 2; ++i) {
        ready.Loaded[i] = unavailable[i].empty();
        ready.Reasons[i] = unavailable[i];
    }
    if (!output.Write(rfbridge::MessageFrame(ready))) {
        return 1;
    }
    const TCallContext context{functions, unavailable, trace, cardBuffer, crash};

    TInbox inbox(own.Input);
    for (;;) {
        TInbox::TMail mail = inbox.Next();
        if (mail.Kind == TInbox::TKind::End) {
            return 0; // the server has gone or closed our input: the normal end
        }
        if (mail.Kind == TInbox::TKind::Garbage) {
            Say(own.Errors, "doorlock-rfbridge: a frame of impossible length");
            return 2;
        }
        // From the whole call read to its answer written: the bridge's part of the call, the DLL's included.
        const TStopwatch call;
        const TAnswer answer = Answer(context, mail.Body);
        if (answer.Frame.empty()) {
            Say(own.Errors, "doorlock-rfbridge: a call it cannot read");
            return 2;
        }
        const bool written = output.Write(answer.Frame);
        inbox.Done();
        if (!written) {
            return 0;
        }
        if (trace) {
            const int32_t total = call.Microseconds();
            Say(own.Errors, "doorlock-rfbridge: %s: in the DLL %ld us, in the bridge %ld us",
                answer.Trace.c_str(), static_cast<long>(answer.LibraryMicroseconds),
                static_cast<long>(total - answer.LibraryMicroseconds));
        }
    }
}
