// The agent's console streams. Texts stay UTF-8. Lines on the error stream carry the journal's
// error priority (diagnostics of failed steps) or its warning priority.
#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

#include "platform/posix/write_all.h"

namespace vostrel::platform {
namespace {

class PosixConsole final : public Console {
public:
    void errorLine(const std::string& text) override {
        writeAll(STDERR_FILENO, "<3>" + text + "\n");
    }

    void warningLine(const std::string& text) override {
        writeAll(STDERR_FILENO, "<4>" + text + "\n");
    }

    void outputLine(const std::string& text) override {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void exitImmediately(int code) override {
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
};

}  // namespace

Console& systemConsole() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static PosixConsole* const console = new PosixConsole();
    return *console;
}

std::string toConsoleEncoding(const std::string& utf8) {
    return utf8;
}

}  // namespace vostrel::platform
