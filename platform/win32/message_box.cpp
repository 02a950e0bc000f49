// Message boxes on Windows. The texts are handed over as UTF-16, so that the Japanese ones read
// the same on every system code page; on a Japanese system that is what code page 932 text
// through the 8-bit call would show.
#include "platform/message_box.h"

#include <windows.h>

namespace vostrel::platform {
namespace {

std::wstring toWide(const std::string& utf8) {
    if (utf8.empty()) {
        return std::wstring();
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

class Win32MessageBoxes final : public MessageBoxes {
public:
    void show(const std::string& caption, const std::string& text) override {
        // Without a display the box cannot be created and the call returns -1 at once.
        MessageBoxW(nullptr, toWide(text).c_str(), toWide(caption).c_str(), MB_OK);
    }
};

}  // namespace

MessageBoxes& systemMessageBoxes() {
    static Win32MessageBoxes boxes;
    return boxes;
}

}  // namespace vostrel::platform
