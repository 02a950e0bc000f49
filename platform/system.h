// Small host services: the program's own folder, time, sleeping and detached threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vostrel::platform {

// The drive and folder of the running program's own file, ending with the host's path
// separator. Empty when the host cannot tell.
std::string programDirectory();

// The host's millisecond counter (milliseconds since boot), wrapping after 2^32.
std::uint32_t tickCount();

// Sleeps for the given number of milliseconds.
void sleepMilliseconds(std::uint32_t milliseconds);

// Starts fn on a detached thread whose stack reserves about stackBytes. Returns false when no
// thread could be created.
bool startDetachedThread(std::function<void()> fn, std::size_t stackBytes);

// True when the file can be read by users other than its owner (group or others on POSIX;
// always false where the host has no such simple test).
bool isReadableByOthers(const std::string& path);

}  // namespace vostrel::platform
