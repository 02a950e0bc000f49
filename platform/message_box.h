// Message boxes of a program without a window. Windows only.
#pragma once

#include <string>

namespace vostrel::platform {

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // Shows a box with the OK button only and no owner window, and waits until it is closed
    // (without a display it returns at once). Caption and text are UTF-8.
    virtual void show(const std::string& caption, const std::string& text) = 0;
};

// The host's message boxes.
MessageBoxes& systemMessageBoxes();

}  // namespace vostrel::platform
