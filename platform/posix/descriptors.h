// Closing every descriptor a process does not need, for the two sides of the split agent.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vostrel::platform {

// Closes every descriptor from `first` up. close_range() needs Linux 5.9; before it, the
// process's own descriptor folder lists what is open, read whole before anything is closed.
inline void closeDescriptorsFrom(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    std::vector<int> open;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(folder);
        while (const dirent* entry = ::readdir(folder)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd >= first && fd != own) {
                open.push_back(static_cast<int>(fd));
            }
        }
        ::closedir(folder);
    }
    for (int fd : open) ::close(fd);
}

}  // namespace vostrel::platform
