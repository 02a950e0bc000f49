// The shutdown utility: a program without a window or console that shuts down, reboots, powers
// off or logs off the computer as its options say.
#include "platform/command_line.h"
#include "platform/message_box.h"
#include "platform/shutdown_calls.h"
#include "shutdown/shutdown_command.h"

int main() {
    return vostrel::runShutdown(vostrel::platform::ansiCommandLineArguments(),
                                vostrel::platform::systemShutdownCalls(),
                                vostrel::platform::systemMessageBoxes());
}
