#include "helpers/handle_count.h"

#include <dirent.h>

long openHandleCount() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    long count = 0;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    // ".", ".." and the descriptor of the listing itself.
    return count - 3;
}
