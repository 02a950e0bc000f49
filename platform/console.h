// The agent's two console streams. Texts are UTF-8 in the program; Windows hosts write them
// in code page 932.
#pragma once

#include <string>

namespace vostrel::platform {

class Console {
public:
    virtual ~Console() = default;
    // Writes the text and a line end on the error stream and flushes it.
    virtual void errorLine(const std::string& text) = 0;
    // Writes the text and a line end on the error stream and flushes it, marked as a warning
    // where the host's log tells warnings from errors.
    virtual void warningLine(const std::string& text) = 0;
    // Writes the text and a line end on standard output and flushes it.
    virtual void outputLine(const std::string& text) = 0;
    // Ends the process at once with the code, without the normal end-of-program clean-up.
    virtual void exitImmediately(int code) = 0;
};

// The process's own console streams.
Console& systemConsole();

// Converts UTF-8 text to the host's console encoding (code page 932 on Windows, unchanged
// elsewhere).
std::string toConsoleEncoding(const std::string& utf8);

}  // namespace vostrel::platform
