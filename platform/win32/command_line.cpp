// The Unicode command line, split and converted to the ANSI code page.
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

namespace vostrel::platform {
namespace {

std::string toAnsi(const wchar_t* wide) {
    // No flags and no default character of our own: characters that the ANSI code page lacks
    // become the system's default character.
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return std::string();
    }
    std::string ansi(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, &ansi[0], size, nullptr, nullptr);
    ansi.resize(static_cast<std::size_t>(size - 1));  // the terminator
    return ansi;
}

}  // namespace

std::vector<std::string> ansiCommandLineArguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return arguments;
    }
    for (int index = 0; index < count; ++index) {
        arguments.push_back(toAnsi(wide[index]));
    }
    LocalFree(wide);
    return arguments;
}

}  // namespace vostrel::platform
