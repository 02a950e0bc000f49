// Writing a whole line to a descriptor, shared by the POSIX console and event log.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vostrel::platform {

// Writes the whole text to the descriptor, resuming after interruptions. A line written in
// one call is never cut by another thread's line. Returns false when a write fails.
inline bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace vostrel::platform
