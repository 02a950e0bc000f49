// Small host services over POSIX calls.
#include "platform/system.h"

#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <vector>

namespace vostrel::platform {
namespace {

// AddressSanitizer puts large redzones around stack variables and runs its own handlers on
// thread stacks, so a 64 KiB stack that is ample in a normal build can overflow under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallestStack = 256 * 1024;
#else
constexpr std::size_t kSmallestStack = 0;
#endif

void* runThread(void* argument) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(argument));
    (*fn)();
    return nullptr;
}

// A number from a 64-bit mixer (splitmix64) over the clock, a counter and an address that
// differs from run to run; used only when the host's random source fails.
std::uint32_t fallbackNumber() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = static_cast<std::uint64_t>(
                          std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      reinterpret_cast<std::uintptr_t>(&counter) ^
                      (counter.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>(x ^ (x >> 31));
}

}  // namespace

std::string programDirectory() {
    // /proc/self/exe names the executable itself, wherever it was started from. readlink does
    // not say when it truncated, so the buffer grows until the text fits with room to spare.
    std::vector<char> buffer(PATH_MAX);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(length));
            std::size_t slash = path.rfind('/');
            return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        }
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

std::uint32_t unpredictableNumber() {
    std::uint32_t number = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // GRND_NONBLOCK: early in a boot the kernel's pool may not be ready yet, and a command
        // must never wait for it; the fallback below serves then.
        const ssize_t got = ::getrandom(&number, sizeof number, GRND_NONBLOCK);
        if (got == static_cast<ssize_t>(sizeof number)) return number;
        if (got < 0 && errno != EINTR) break;
    }
    return fallbackNumber();
}

std::uint32_t tickCount() {
    timespec now{};
    // Milliseconds since boot, suspended time included where the host can tell (as the
    // Windows tick count does); the monotonic clock elsewhere.
#if defined(CLOCK_BOOTTIME)
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
#endif
    {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
    }
    std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                       static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

std::string localTimeText() {
    const time_t now = ::time(nullptr);
    tm local{};
    char text[32] = "";
    // localtime_r: connection threads ask at the same time.
    if (::localtime_r(&now, &local) != nullptr) {
        ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    }
    return text;
}

const char* resultWordEnding() {
    return "\n";
}

void sleepMilliseconds(std::uint32_t milliseconds) {
    timespec left{};
    left.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    left.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool startDetachedThread(std::function<void()> fn, std::size_t stackBytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t stack =
        std::max({stackBytes, static_cast<std::size_t>(PTHREAD_STACK_MIN), kSmallestStack});
    stack = (stack + page - 1) / page * page;

    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        return false;
    }
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t thread;
    bool started = ::pthread_attr_setstacksize(&attributes, stack) == 0 &&
                   ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                   ::pthread_create(&thread, &attributes, runThread, task.get()) == 0;
    ::pthread_attr_destroy(&attributes);
    if (started) {
        task.release();  // the thread owns it now
    }
    return started;
}

struct JoinableThread::Native {
    pthread_t thread{};
    bool started = false;
};

JoinableThread::JoinableThread() : native_(std::make_unique<Native>()) {}

JoinableThread::~JoinableThread() {
    detach();
}

std::uint32_t JoinableThread::start(std::function<void()> fn, std::size_t stackBytes) {
    if (native_->started) {
        return EBUSY;
    }
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error != 0) {
        return static_cast<std::uint32_t>(error);
    }
    if (stackBytes != 0) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t stack =
            std::max({stackBytes, static_cast<std::size_t>(PTHREAD_STACK_MIN), kSmallestStack});
        stack = (stack + page - 1) / page * page;
        error = ::pthread_attr_setstacksize(&attributes, stack);
    }
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    if (error == 0) {
        error = ::pthread_create(&native_->thread, &attributes, runThread, task.get());
    }
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        return static_cast<std::uint32_t>(error);
    }
    task.release();  // the thread owns it now
    native_->started = true;
    return 0;
}

void JoinableThread::join() {
    if (native_->started) {
        ::pthread_join(native_->thread, nullptr);
        native_->started = false;
    }
}

void JoinableThread::detach() {
    if (native_->started) {
        ::pthread_detach(native_->thread);
        native_->started = false;
    }
}

void prepareForManyConnections() {
    // A service manager or shell often leaves the soft limit at 1024, far below the hard one:
    // past it, connections wait in the listen queue and real commands with them.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
#if defined(M_ARENA_MAX)
    // glibc gives threads arenas of their own, up to 8 per core, each reserving 64 MiB of address
    // space; measured under a burst of connections, two arenas cost nothing in latency or
    // resident size and keep the virtual size near 100 MB instead of about 1 GB.
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

namespace {

// Reads the first word of a control-group file as a number; false for "max" or anything else.
bool readCgroupNumber(const std::string& path, std::uint64_t& value) {
    std::ifstream file(path);
    std::string word;
    if (!(file >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoull(word);
    return true;
}

// The task limit of the process's control group less the tasks it holds, or 0 when none is set.
// systemd's TasksMax= lands here, in the unified hierarchy or in the "pids" one of version 1.
std::uint64_t cgroupTasksLeft() {
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    while (std::getline(membership, line)) {
        // "0::/system.slice/vostrel.service" or "5:pids:/system.slice/vostrel.service".
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::string folder;
        if (controllers.empty()) {
            folder = "/sys/fs/cgroup" + path;
        } else if (controllers == "pids" || controllers.find("pids,") != std::string::npos ||
                   controllers.find(",pids") != std::string::npos) {
            folder = "/sys/fs/cgroup/" + controllers + path;
        } else {
            continue;
        }
        std::uint64_t limit = 0;
        std::uint64_t current = 0;
        if (readCgroupNumber(folder + "/pids.max", limit)) {
            readCgroupNumber(folder + "/pids.current", current);
            return limit > current ? limit - current : 1;
        }
    }
    return 0;
}

}  // namespace

ResourceLimits resourceLimits() {
    ResourceLimits limits;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        limits.descriptors = files.rlim_cur;
    }
    std::uint64_t threads = cgroupTasksLeft();
    // The per-user limit binds everyone but the superuser; it counts the user's other
    // processes too, which cannot be known here, so it is taken whole.
    rlimit tasks{};
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &tasks) == 0 &&
        tasks.rlim_cur != RLIM_INFINITY && (threads == 0 || tasks.rlim_cur < threads)) {
        threads = tasks.rlim_cur;
    }
    limits.threads = threads;
    return limits;
}

bool pathEntryExists(const std::string& path) {
    struct stat entry;
    return ::lstat(path.c_str(), &entry) == 0;
}

bool isReadableByOthers(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace vostrel::platform
