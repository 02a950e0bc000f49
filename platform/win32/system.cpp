// Small host services on Windows.
#include "platform/system.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace vostrel::platform {
namespace {

DWORD WINAPI runThreadFunction(LPVOID parameter) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(parameter));
    (*fn)();
    return 0;
}

}  // namespace

std::string programDirectory() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
    // A path longer than the buffer comes back cut short (and on XP without its zero); such a
    // path names no folder of this program.
    if (length == 0 || length >= sizeof(path)) {
        return std::string();
    }
    char drive[_MAX_DRIVE];
    char directory[_MAX_DIR];
    _splitpath(path, drive, directory, nullptr, nullptr);
    return std::string(drive) + directory;
}

std::uint32_t tickCount() {
    return GetTickCount();
}

std::string localTimeText() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}

void sleepMilliseconds(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

bool startDetachedThread(std::function<void()> fn, std::size_t stackBytes) {
    auto* owned = new std::function<void()>(std::move(fn));
    // Without STACK_SIZE_PARAM_IS_A_RESERVATION the size would only be committed memory and
    // every thread would still reserve the executable's default of 2 MiB (mingw's default).
    HANDLE thread = CreateThread(nullptr, stackBytes, runThreadFunction, owned,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        delete owned;
        return false;
    }
    CloseHandle(thread);
    return true;
}

struct JoinableThread::Native {
    HANDLE thread = nullptr;
};

JoinableThread::JoinableThread() : native_(std::make_unique<Native>()) {}

JoinableThread::~JoinableThread() {
    detach();
}

std::uint32_t JoinableThread::start(std::function<void()> fn, std::size_t stackBytes) {
    if (native_->thread != nullptr) {
        return ERROR_BUSY;
    }
    auto* owned = new std::function<void()>(std::move(fn));
    native_->thread =
        CreateThread(nullptr, stackBytes, runThreadFunction, owned,
                     stackBytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (native_->thread == nullptr) {
        const DWORD error = GetLastError();
        delete owned;
        return error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

void JoinableThread::join() {
    if (native_->thread != nullptr) {
        WaitForSingleObject(native_->thread, INFINITE);
        CloseHandle(native_->thread);
        native_->thread = nullptr;
    }
}

void JoinableThread::detach() {
    if (native_->thread != nullptr) {
        CloseHandle(native_->thread);
        native_->thread = nullptr;
    }
}

void prepareForManyConnections() {
    // Sockets are handles without a per-process soft limit, and the heap has no per-thread arenas.
}

bool pathEntryExists(const std::string& path) {
    // The attributes of a link are its own; its target is not looked at.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isReadableByOthers(const std::string& /*path*/) {
    // Windows rights are lists, not owner/group/other bits; the installer sets them instead.
    return false;
}

}  // namespace vostrel::platform
