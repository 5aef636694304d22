// A vendor DLL that misbehaves on cue, for the bridge's tests: built as scRFwt7.dll or scRFwt8.dll, it passes
// each call on to our stand-in beside it (stand-in-scRFwt7.dll, stand-in-scRFwt8.dll) after doing what the
// cue file hostile.cue beside it says. The file is read afresh at every call (and at load), one cue a line:
//   <entry> <action> [number] [once]
// entry: OPEN_COM, CLOSE_COM, myRFGuestCard, ReadCardID, WriteCardXX, ReadSysPasCard, or DllMain (at load)
// actions:
//   print N    N bytes on the standard output and N on the standard error, through the CRT and the handles
//   crash      writes to address 0
//   hang       never returns
//   exit N     ExitProcess(N)
//   stdin      reads a character from the standard input (getchar) and a byte from its handle
//   overrun N  ReadCardID: after the stand-in, N bytes of '7' and a NUL into the caller's buffer
//   long N     ReadSysPasCard: returns a text of N bytes instead of the stand-in's
// once: the cue's line leaves the file when it fires, so the next load or call behaves.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>

#ifndef HOSTILE_GENERATION
#error "HOSTILE_GENERATION (7 or 8) names the library this shim stands for"
#endif

namespace {

HMODULE self = nullptr;

std::string OwnFolder() {
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    std::string file(path, length);
    const std::size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

struct TCue {
    std::string Action;
    long Number = 0;
};

// The first cue for this entry point, taken out of the file when it is a once.
TCue CueFor(const char* entry) {
    const std::string file = OwnFolder() + "hostile.cue";
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    TCue found;
    bool taken = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::istringstream words(line);
        std::string name;
        std::string action;
        words >> name >> action;
        if (found.Action.empty() && name == entry && !action.empty()) {
            found.Action = action;
            std::string word;
            while (words >> word) {
                if (word == "once") {
                    taken = true;
                } else {
                    found.Number = std::strtol(word.c_str(), nullptr, 10);
                }
            }
            if (taken) {
                continue;
            }
        }
        lines.push_back(line);
    }
    in.close();
    if (taken) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) {
            out << line << '\n';
        }
    }
    return found;
}

void WriteHandle(DWORD which, const std::string& bytes) {
    DWORD wrote = 0;
    WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
}

// The cue's action, all but the ones that change a result (overrun, long).
void Misbehave(const TCue& cue) {
    if (cue.Action == "print") {
        const std::string bytes(static_cast<std::size_t>(cue.Number), 'p');
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        std::fflush(stderr);
        WriteHandle(STD_OUTPUT_HANDLE, bytes);
        WriteHandle(STD_ERROR_HANDLE, bytes);
    } else if (cue.Action == "crash") {
        *static_cast<volatile int*>(nullptr) = 1;
    } else if (cue.Action == "hang") {
        for (;;) {
            Sleep(INFINITE);
        }
    } else if (cue.Action == "exit") {
        ExitProcess(static_cast<UINT>(cue.Number));
    } else if (cue.Action == "stdin") {
        (void)std::getchar();
        char byte = 0;
        DWORD got = 0;
        ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
    }
}

template <typename TEntry> TEntry StandIn(const char* name) {
    static const HMODULE library =
        LoadLibraryA((OwnFolder() + "stand-in-scRFwt" + std::to_string(HOSTILE_GENERATION) + ".dll").c_str());
    const FARPROC address = library != nullptr ? GetProcAddress(library, name) : nullptr;
    return reinterpret_cast<TEntry>(reinterpret_cast<void*>(address));
}

// What the stand-in's missing entry point answers: the vendor's serial-port failure.
constexpr int32_t NoStandIn = 4;

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
        Misbehave(CueFor("DllMain"));
    }
    return TRUE;
}

#if HOSTILE_GENERATION == 7

__declspec(dllexport) int32_t __stdcall OPEN_COM(int32_t port) {
    Misbehave(CueFor("OPEN_COM"));
    const auto call = StandIn<int32_t(__stdcall*)(int32_t)>("OPEN_COM");
    return call != nullptr ? call(port) : NoStandIn;
}

__declspec(dllexport) int32_t __stdcall CLOSE_COM(void) {
    Misbehave(CueFor("CLOSE_COM"));
    const auto call = StandIn<int32_t(__stdcall*)()>("CLOSE_COM");
    return call != nullptr ? call() : NoStandIn;
}

__declspec(dllexport) int32_t __stdcall myRFGuestCard(const char* guestCardData) {
    Misbehave(CueFor("myRFGuestCard"));
    const auto call = StandIn<int32_t(__stdcall*)(const char*)>("myRFGuestCard");
    return call != nullptr ? call(guestCardData) : NoStandIn;
}

__declspec(dllexport) int32_t __stdcall ReadCardID(char* buffer) {
    const TCue cue = CueFor("ReadCardID");
    Misbehave(cue);
    const auto call = StandIn<int32_t(__stdcall*)(char*)>("ReadCardID");
    const int32_t result = call != nullptr ? call(buffer) : NoStandIn;
    if (cue.Action == "overrun") {
        for (long i = 0; i < cue.Number; ++i) {
            buffer[i] = '7';
        }
        buffer[cue.Number] = '\0';
    }
    return result;
}

__declspec(dllexport) int32_t __stdcall WriteCardXX(const char* hotelId) {
    Misbehave(CueFor("WriteCardXX"));
    const auto call = StandIn<int32_t(__stdcall*)(const char*)>("WriteCardXX");
    return call != nullptr ? call(hotelId) : NoStandIn;
}

#else

__declspec(dllexport) const char* __stdcall ReadSysPasCard(int32_t index) {
    const TCue cue = CueFor("ReadSysPasCard");
    Misbehave(cue);
    if (cue.Action == "long") {
        // Kept, as the vendor's own text is, until the next call.
        static std::string text;
        text.assign(static_cast<std::size_t>(cue.Number), 'L');
        return text.c_str();
    }
    const auto call = StandIn<const char*(__stdcall*)(int32_t)>("ReadSysPasCard");
    return call != nullptr ? call(index) : "Error: no stand-in";
}

#endif
}
