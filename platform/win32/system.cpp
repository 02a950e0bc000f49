// Small host services on Windows.
#include "platform/system.h"

#include <windows.h>
// After windows.h, which it needs: RtlGenRandom (advapi32's SystemFunction036).
#include <ntsecapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace vostrel::platform {
namespace {

// The longest path that Windows can give for a module, in characters (a UNICODE_STRING's limit),
// rounded up to the buffer size that the doubling from MAX_PATH reaches.
constexpr DWORD kLongestModulePath = MAX_PATH * 128;

DWORD WINAPI runThreadFunction(LPVOID parameter) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(parameter));
    (*fn)();
    return 0;
}

// A number from a 64-bit mixer (splitmix64) over the performance counter, a counter and an
// address that differs from run to run; used only when the host's random source fails.
std::uint32_t fallbackNumber() {
    static std::atomic<std::uint64_t> counter{0};
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
                      reinterpret_cast<std::uintptr_t>(&counter) ^
                      (counter.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>(x ^ (x >> 31));
}

}  // namespace

std::string programDirectory() {
    // The wide call, because the ANSI one turns characters outside the code page into '?' and
    // so names a folder that does not exist. A buffer that is too small gets the path cut short
    // without a failure: XP returns the buffer's size and leaves the text unterminated, later
    // systems return the size with a terminated, shortened text and error 122. The length equal
    // to the size is the one sign both give, so the buffer grows until the length is smaller.
    std::wstring path;
    for (DWORD size = MAX_PATH; size <= kLongestModulePath; size *= 2) {
        std::wstring buffer(size, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, &buffer[0], size);
        if (length == 0) {
            return std::string();
        }
        if (length < size) {
            path.assign(buffer, 0, length);
            break;
        }
    }
    // A program started by its "\\?\" form gets its path back in that form; the folder is
    // named in the ordinary form that the service manager, the registry and the file calls of
    // the other programs take.
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        path.replace(0, 8, L"\\\\");
    } else if (path.compare(0, 4, L"\\\\?\\") == 0) {
        path.erase(0, 4);
    }
    const bool onDrive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
    const bool onShare = path.compare(0, 2, L"\\\\") == 0;
    const std::wstring::size_type separator = path.find_last_of(L"\\/");
    if ((!onDrive && !onShare) || separator == std::wstring::npos) {
        return std::string();
    }
    path.resize(separator + 1);
    // The programs name their files by ANSI text. A folder that the code page cannot spell
    // exactly is not found at all rather than by a best-fit look-alike. Where the ANSI code
    // page is UTF-8 (a choice of Windows 10), it spells every name, and the conversion refuses
    // both the flag and the question.
    const bool utf8 = GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int wideLength = static_cast<int>(path.size());
    const int bytes =
        WideCharToMultiByte(CP_ACP, flags, path.c_str(), wideLength, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::string();
    }
    std::string folder(static_cast<std::size_t>(bytes), '\0');
    BOOL usedDefault = FALSE;
    if (WideCharToMultiByte(CP_ACP, flags, path.c_str(), wideLength, &folder[0], bytes, nullptr,
                            utf8 ? nullptr : &usedDefault) != bytes ||
        usedDefault) {
        return std::string();
    }
    return folder;
}

std::uint32_t tickCount() {
    return GetTickCount();
}

std::uint32_t unpredictableNumber() {
    std::uint32_t number = 0;
    if (RtlGenRandom(&number, sizeof number)) return number;
    return fallbackNumber();
}

std::string localTimeText() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}

const char* resultWordEnding() {
    return "";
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

ResourceLimits resourceLimits() {
    // Windows sets no per-process count of handles or threads below what memory allows.
    return ResourceLimits{};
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
