// The service manager's notification socket, prepared before the agent gives up its rights.
#pragma once

namespace vostrel::platform {

// Takes the notification address from NOTIFY_SOCKET, removes the variable so that no child
// inherits it, and connects a socket to the address while the process can still reach it. Runs
// once, before any thread starts; later calls do nothing. The dispatcher calls it too.
void prepareServiceNotifications();

}  // namespace vostrel::platform
