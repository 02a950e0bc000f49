// The process's command line as 8-bit text. Windows only.
#pragma once

#include <string>
#include <vector>

namespace vostrel::platform {

// The arguments of the Unicode command line, split under the usual Windows rules for quotes
// and blanks, the program's name first, each converted whole to the ANSI code page (characters
// that do not map become the system's default character). Empty when the command line cannot
// be split.
std::vector<std::string> ansiCommandLineArguments();

}  // namespace vostrel::platform
