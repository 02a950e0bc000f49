// How each program starts Winsock.
#pragma once

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/net.h"

namespace vostrel::platform {

// Starts Winsock in the version that the program of the role asks for (the agent 2.0, the
// sender 1.0); data then holds the version granted. Returns WSAStartup's result, 0 on success.
int startWinsock(NetworkRole role, WSADATA& data);

}  // namespace vostrel::platform
