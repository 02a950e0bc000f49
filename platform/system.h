// Small host services: the program's own folder, time, sleeping and detached threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vostrel::platform {

// The drive and folder of the running program's own file, ending with the host's path
// separator. Empty when the host cannot tell.
std::string programDirectory();

// The host's millisecond counter (milliseconds since boot), wrapping after 2^32.
std::uint32_t tickCount();

// A number drawn afresh from the host's random source (getrandom on Linux, RtlGenRandom on
// Windows), so that no number tells the next. Not meant for keys: should the source fail, the
// number comes from a generator seeded with the clock and the process's own addresses.
std::uint32_t unpredictableNumber();

// The local date and time, to the second, as "YYYY-MM-DD HH:MM:SS".
std::string localTimeText();

// What follows the sender's result word ("OK", "NG") on standard output: a line end on POSIX
// hosts, where shells and scripts expect lines; nothing on Windows, where the sender has always
// printed the word alone and batch files compare it so.
const char* resultWordEnding();

// Sleeps for the given number of milliseconds.
void sleepMilliseconds(std::uint32_t milliseconds);

// Starts fn on a detached thread whose stack reserves about stackBytes. Returns false when no
// thread could be created.
bool startDetachedThread(std::function<void()> fn, std::size_t stackBytes);

// A thread whose end can be waited for.
class JoinableThread {
public:
    JoinableThread();
    // Gives a thread that was not waited for up, without waiting.
    ~JoinableThread();
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;

    // Starts fn with the host's default stack, or one of about stackBytes when not 0. Returns 0,
    // or the host's error code when no thread could be made: a Win32 error code on Windows (as
    // the service manager expects in an exit code), an errno value elsewhere.
    std::uint32_t start(std::function<void()> fn, std::size_t stackBytes = 0);
    // Waits for the end of the started thread; returns at once when there is none.
    void join();
    // Gives the started thread up without waiting for it.
    void detach();

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// Readies the process for a thread and a socket per connection, many at once: raises the soft
// limit of open descriptors to the hard one, and caps the C library's per-thread heap arenas so
// that short-lived connection threads do not each reserve a heap's worth of address space.
// Does what the host allows and nothing where it has no such limits (Windows).
void prepareForManyConnections();

// The limits that bound how many connections the process can hold at once, as they stand when
// read; 0 where the host sets none (or none that can be read).
struct ResourceLimits {
    // Open descriptors the process may hold (the soft limit).
    std::uint64_t descriptors = 0;
    // Threads the process may add: the lower of the per-user process limit and the task limit
    // of the control group the process runs in, less the threads the group already has.
    std::uint64_t threads = 0;
};

// Reads the limits. Call after prepareForManyConnections(), which may raise them.
ResourceLimits resourceLimits();

// True when the folder holds an entry of that name, of any kind, also a link whose target is
// missing.
bool pathEntryExists(const std::string& path);

// True when the file can be read by users other than its owner (group or others on POSIX;
// always false where the host has no such simple test).
bool isReadableByOthers(const std::string& path);

}  // namespace vostrel::platform
