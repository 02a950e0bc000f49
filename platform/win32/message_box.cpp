// Message boxes on Windows, through the 8-bit call: the texts are given in code page 932, as
// every Japanese text of the programs, and show as written on a Japanese system.
#include "platform/message_box.h"

#include <windows.h>

#include "platform/console.h"

namespace vostrel::platform {
namespace {

class Win32MessageBoxes final : public MessageBoxes {
public:
    void show(const std::string& caption, const std::string& text) override {
        // Without a display the box cannot be created and the call returns -1 at once.
        MessageBoxA(nullptr, toConsoleEncoding(text).c_str(), toConsoleEncoding(caption).c_str(),
                    MB_OK);
    }
};

}  // namespace

MessageBoxes& systemMessageBoxes() {
    static Win32MessageBoxes boxes;
    return boxes;
}

}  // namespace vostrel::platform
