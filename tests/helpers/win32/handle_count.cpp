#include "helpers/handle_count.h"

#include <windows.h>

#include <cstdint>

long openHandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
        return static_cast<long>(count);
    }
    // Wine reports no count. Both Windows and Wine give a new handle the lowest free slot, so
    // the next handle's slot rises with every handle left open below it.
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (probe == nullptr) {
        return -1;
    }
    const long slot = static_cast<long>(reinterpret_cast<std::uintptr_t>(probe) / 4);
    CloseHandle(probe);
    return slot;
}
