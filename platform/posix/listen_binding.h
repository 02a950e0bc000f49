// A socket library whose listening sockets another process binds: the privileged helper binds
// the listener's port for the unprivileged network side, which may not bind a port below 1024.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/net.h"

namespace vostrel::platform {

// Binds the listening socket's descriptor to the port on every local address. Returns false,
// with errno set, when it could not.
using ListenBinder = std::function<bool(int descriptor, std::uint16_t port)>;

// The agent's socket library, except that a listening socket's bind() hands the socket to
// binder after setting its options.
std::unique_ptr<SocketApi> socketApiBindingThrough(ListenBinder binder);

}  // namespace vostrel::platform
