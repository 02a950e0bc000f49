// The agent's console streams on Windows, written in code page 932 whatever the console's own
// code page is, because the operators who read them use Japanese Windows.
#include "platform/console.h"

#include <windows.h>

#include <cstdio>

namespace vostrel::platform {
namespace {

constexpr UINT kConsoleCodePage = 932;

void writeLine(std::FILE* stream, const std::string& utf8) {
    std::string text = toConsoleEncoding(utf8);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

class Win32Console final : public Console {
public:
    void errorLine(const std::string& text) override { writeLine(stderr, text); }

    // The error stream has no priorities on Windows; a warning is a line like any other.
    void warningLine(const std::string& text) override { writeLine(stderr, text); }

    void outputLine(const std::string& text) override { writeLine(stdout, text); }

    void exitImmediately(int code) override {
        std::fflush(stdout);
        std::fflush(stderr);
        // ExitProcess skips the C++ destructors of static objects, which other threads may
        // still be using, but still lets the DLLs detach.
        ExitProcess(static_cast<UINT>(code));
    }
};

}  // namespace

std::string toConsoleEncoding(const std::string& utf8) {
    if (utf8.empty()) {
        return utf8;
    }
    int wideLength =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (wideLength <= 0) {
        return utf8;
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0],
                        wideLength);
    int length = WideCharToMultiByte(kConsoleCodePage, 0, wide.data(), wideLength, nullptr, 0,
                                     nullptr, nullptr);
    if (length <= 0) {
        return utf8;
    }
    std::string converted(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(kConsoleCodePage, 0, wide.data(), wideLength, &converted[0], length,
                        nullptr, nullptr);
    return converted;
}

Console& systemConsole() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static Win32Console* const console = new Win32Console();
    return *console;
}

}  // namespace vostrel::platform
