// Works the top-level windows of the programs on Wine's desktop as an operator would, one step a run:
//   doorlock-window-driver close TITLE        asks the window to close (its close box)
//   doorlock-window-driver type TITLE TEXT    types TEXT into the window's focused field
//   doorlock-window-driver key TITLE return|escape
//   doorlock-window-driver wait TITLE         until the window is shown
//   doorlock-window-driver gone TITLE         until no such window is shown
// Each step first waits up to a minute for its window (shown, its title exactly TITLE). Exit code 0 when
// done, 1 when the window never came (or never went), 64 for a wrong command line; why on standard error.
#include <cstdio>
#include <string>
#include <windows.h>

namespace {

struct TSearch {
    const std::wstring* Title;
    HWND Found;
};

BOOL CALLBACK Visit(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<TSearch*>(context);
    wchar_t title[512] = {};
    GetWindowTextW(window, title, 512);
    if (IsWindowVisible(window) && *search->Title == title) {
        search->Found = window;
        return FALSE;
    }
    return TRUE;
}

HWND Shown(const std::wstring& title) {
    TSearch search{&title, nullptr};
    EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

// The window once shown, or nothing after a minute; present false waits for it to go instead.
HWND WaitFor(const std::wstring& title, bool present) {
    const ULONGLONG deadline = GetTickCount64() + 60'000;
    for (;;) {
        const HWND window = Shown(title);
        if ((window != nullptr) == present || GetTickCount64() >= deadline) {
            return window;
        }
        Sleep(20);
    }
}

std::string Utf8(const std::wstring& text) {
    std::string out(text.size() * 4 + 1, '\0');
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(),
                                         static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return out;
}

void PostKey(HWND window, WPARAM key) {
    PostMessageW(window, WM_KEYDOWN, key, 1);
    PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fputs("usage: doorlock-window-driver close|type|key|wait|gone TITLE [TEXT|KEY]\n", stderr);
        return 64;
    }
    const std::wstring command = argv[1];
    const std::wstring title = argv[2];
    if (command == L"gone") {
        if (WaitFor(title, false) != nullptr) {
            std::fprintf(stderr, "doorlock-window-driver: the window '%s' is still shown\n",
                         Utf8(title).c_str());
            return 1;
        }
        return 0;
    }
    const HWND window = WaitFor(title, true);
    if (window == nullptr) {
        std::fprintf(stderr, "doorlock-window-driver: no window '%s' was shown\n", Utf8(title).c_str());
        return 1;
    }
    if (command == L"wait") {
        return 0;
    }
    if (command == L"close") {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    }
    if (command == L"type" && argc == 4) {
        for (const wchar_t* c = argv[3]; *c != L'\0'; ++c) {
            PostMessageW(window, WM_CHAR, *c, 1);
        }
        return 0;
    }
    if (command == L"key" && argc == 4 &&
        (std::wstring(argv[3]) == L"return" || std::wstring(argv[3]) == L"escape")) {
        PostKey(window, std::wstring(argv[3]) == L"return" ? VK_RETURN : VK_ESCAPE);
        return 0;
    }
    std::fputs("usage: doorlock-window-driver close|type|key|wait|gone TITLE [TEXT|KEY]\n", stderr);
    return 64;
}
