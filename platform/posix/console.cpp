// The agent's console streams. Texts stay UTF-8. Lines on the error stream are diagnostics of
// failed steps, so they carry the journal's error priority.
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vostrel::platform {
namespace {

class PosixConsole final : public Console {
public:
    void errorLine(const std::string& text) override {
        // One write(2), so that a line is never cut by another thread's line.
        std::string line = "<3>" + text + "\n";
        std::size_t done = 0;
        while (done < line.size()) {
            ssize_t count = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            done += static_cast<std::size_t>(count);
        }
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
    static PosixConsole console;
    return console;
}

std::string toConsoleEncoding(const std::string& utf8) {
    return utf8;
}

}  // namespace vostrel::platform
