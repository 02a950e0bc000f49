// Fakes of the host services the agent's logic uses: console, event log, sockets, processes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service_dispatch.h"

namespace vostrel::fakes {

// Keeps each line in the list of its kind instead of printing it. One mutex guards the three
// lists, so several threads may write; a test that reads a list while they still run must hold the
// mutex itself.
class FakeConsole : public platform::Console {
public:
    void errorLine(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(text);
    }
    void warningLine(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        warnings.push_back(text);
    }
    void outputLine(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back(text);
    }
    // Only notes the code and returns, so the caller runs on past a call that it may expect not to
    // come back from. A second call overwrites the first code.
    void exitImmediately(int code) override { exitCode = code; }

    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> outputs;
    // Stays at this value until exitImmediately is called, which lets a test tell "not called"
    // from an exit with 0.
    int exitCode = -12345;
};

// One write to the event log. hasInsertion tells a null insertion from an empty one, since both
// leave insertion empty.
struct RecordedEvent {
    platform::EventType type;
    std::uint32_t id;
    bool hasInsertion;
    std::string insertion;
    std::string text;
};

class FakeEventLog : public platform::EventLog {
public:
    platform::EventWriteResult write(platform::EventType type, std::uint32_t eventId,
                                     const char* insertion, const std::string& expandedText) override {
        std::lock_guard<std::mutex> lock(mutex);
        // A std::string must not be built from a null pointer, hence the "" in its place. The copy
        // also keeps the text after the caller's buffer is gone.
        events.push_back(RecordedEvent{type, eventId, insertion != nullptr,
                                       insertion != nullptr ? insertion : "", expandedText});
        // The event is recorded whatever this result says, so a test of a failing log still sees
        // what was to be written.
        return result;
    }
    // Gives the ids in the order of writing, as a copy made under the lock, so it can be called
    // while other threads write.
    std::vector<std::uint32_t> ids() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::uint32_t> out;
        for (const auto& e : events) out.push_back(e.id);
        return out;
    }

    std::mutex mutex;
    std::vector<RecordedEvent> events;
    platform::EventWriteResult result = platform::EventWriteResult::Written;
};

// A connected stream that plays back scripted receives and records what is sent.
class FakeStream : public platform::StreamSocket {
public:
    explicit FakeStream(std::string peer = "127.0.0.2", std::uint16_t port = 40000)
        : peer_(std::move(peer)), port_(port) {}

    // Each entry is one receive's data; an empty deque makes the receive fail (timeout).
    std::deque<std::string> incoming;
    // Decides what a receive returns once the script has run out: 0, as for a peer that closed,
    // instead of -1.
    bool closeAfterData = false;

    // Each call uses up one whole entry of incoming, so an entry must fit the caller's buffer:
    // with "abc" and a capacity of 2 the call returns 2 and "c" does not come later. The deque has
    // no lock; fill it before another thread uses the stream.
    int receive(char* buffer, int capacity) override {
        ++receives;
        // As on the hosts, bytes that came before an abort are still read.
        if (incoming.empty()) return aborts > 0 || closeAfterData ? 0 : -1;
        std::string piece = incoming.front();
        incoming.pop_front();
        const int n = static_cast<int>(piece.size()) < capacity ? static_cast<int>(piece.size())
                                                                : capacity;
        std::memcpy(buffer, piece.data(), static_cast<std::size_t>(n));
        return n;
    }
    int send(const char* data, int length) override {
        // One entry for each call, not one joined text, so tests can check how a reply was split.
        // The length is given, so zero bytes are kept.
        sent.emplace_back(data, static_cast<std::size_t>(length));
        return length;
    }
    bool setReceiveTimeout(int milliseconds) override {
        receiveTimeout = milliseconds;
        receiveTimeouts.push_back(milliseconds);
        return true;
    }
    bool shutdownBoth() override {
        // Counted before the outcome is given, so calls that are set to fail count too; close()
        // does the same.
        ++shutdowns;
        return shutdownSucceeds;
    }
    bool close() override {
        ++closes;
        return closeSucceeds;
    }
    bool peerAddress(std::string& address, std::uint16_t& port) override {
        address = peer_;
        port = port_;
        return true;
    }
    bool localAddress(std::string& address, std::uint16_t& port) override {
        address = "127.0.0.1";
        port = 7006;
        return true;
    }

    // Tells of scripted data only: a stream that has run out is not pending, even where a receive
    // would return 0 for a close or an abort.
    bool hasPendingData() override { return !incoming.empty(); }
    void abort() override { ++aborts; }

    std::vector<std::string> sent;
    int receives = 0;
    // Atomic, unlike the other counters, so that one thread can abort while another is in
    // receive().
    std::atomic<int> aborts{0};
    int receiveTimeout = -1;
    std::vector<int> receiveTimeouts;  // every timeout set, in order
    int shutdowns = 0;
    int closes = 0;
    bool shutdownSucceeds = true;
    bool closeSucceeds = true;

private:
    std::string peer_;
    std::uint16_t port_;
};

// A child process that never blocks: both waits return at once, and ends only decides whether a
// bounded wait reports the end. The counter and the list of bounds belong to whoever creates the
// child and must outlive it.
class FakeChild : public platform::ChildProcess {
public:
    explicit FakeChild(std::atomic<int>& waits, bool ends = true,
                       std::vector<int>* bounds = nullptr, int exitCode = 0)
        : waits_(waits), ends_(ends), bounds_(bounds), exitCode_(exitCode) {}
    // An unbounded wait always sees the end.
    void wait() override {
        ++waits_;
        seenEnd_ = true;
    }
    bool waitFor(int milliseconds) override {
        ++waits_;
        if (bounds_ != nullptr) bounds_->push_back(milliseconds);
        // Once seen, the end stays seen: a bounded wait that returns false after wait() does not
        // take it back.
        seenEnd_ = seenEnd_ || ends_;
        return ends_;
    }
    platform::ProcessEnd end() const override {
        // The exit code is held back until a wait has seen the end. With ends false and exit code
        // 3, waitFor() leaves {false, 0, false}, and a later wait() makes it {true, 3, false}.
        return platform::ProcessEnd{seenEnd_, seenEnd_ ? exitCode_ : 0, false};
    }

private:
    std::atomic<int>& waits_;
    bool ends_;
    std::vector<int>* bounds_;
    int exitCode_;
    bool seenEnd_ = false;
};

// Records each start and hands out a FakeChild instead of running anything. The switches below
// choose between a null result and a child, and must be set before the start that they are to
// affect. The children count into waits, so the launcher must outlive them.
class FakeLauncher : public platform::ProcessLauncher {
public:
    // The shutdown script is recorded in scripts, the drill script in drillScripts; both in
    // started, in order.
    std::unique_ptr<platform::ChildProcess> startScript(platform::ScriptKind kind,
                                                        const std::string& scriptPath,
                                                        const std::string& workingDirectory) override {
        std::lock_guard<std::mutex> lock(mutex);
        const bool drill = kind == platform::ScriptKind::Drill;
        (drill ? drillScripts : scripts).push_back(scriptPath);
        directories.push_back(workingDirectory);
        // Recorded before the switches are looked at, so a start that fails is listed as well. A
        // drill's entry reads "drill script PATH".
        started.push_back((drill ? "drill script " : "script ") + scriptPath);
        if (drill) {
            if (!drillScriptExists) return nullptr;
            return std::make_unique<FakeChild>(waits, drillScriptEnds, &drillWaitBounds,
                                               drillScriptExitCode);
        }
        if (!scriptExists) return nullptr;
        // No list is passed for the bounds, so a bounded wait on this script shows in waits only.
        return std::make_unique<FakeChild>(waits, true, nullptr, scriptExitCode);
    }
    std::unique_ptr<platform::ChildProcess> startProgram(
        const std::string& programPath, const std::vector<std::string>& arguments,
        const std::string& workingDirectory) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::string line = "program " + programPath;
        // Arguments are joined by single spaces without quotes, so {"a b"} and {"a", "b"} give the
        // same line.
        for (const auto& argument : arguments) line += " " + argument;
        started.push_back(line);
        directories.push_back(workingDirectory);
        if (!programStarts) return nullptr;
        // A program has no exit code setting; once its end is seen, it reports 0.
        return std::make_unique<FakeChild>(waits, programEnds, &programWaitBounds);
    }

    std::mutex mutex;
    std::vector<std::string> scripts;
    std::vector<std::string> directories;
    // Every start, in order: "script PATH" or "program PATH ARG...".
    std::vector<std::string> started;
    std::vector<int> programWaitBounds;
    std::vector<std::string> drillScripts;
    std::vector<int> drillWaitBounds;
    std::atomic<int> waits{0};
    bool scriptExists = true;
    int scriptExitCode = 0;
    bool drillScriptExists = true;
    bool drillScriptEnds = true;  // whether the drill script ends within the wait's bound
    int drillScriptExitCode = 0;
    bool programStarts = true;
    bool programEnds = true;  // whether a started program ends within the wait's bound
};

// A listener whose accept() blocks until a connection is queued or the socket is closed.
class FakeListenSocket : public platform::ListenSocket {
public:
    bool bind(std::uint16_t port) override {
        boundPort = port;
        return bindSucceeds;
    }
    bool listen(int backlog) override {
        this->backlog = backlog;
        return listenSucceeds;
    }
    bool setReceiveTimeout(int milliseconds) override {
        receiveTimeout = milliseconds;
        return timeoutSucceeds;
    }
    std::unique_ptr<platform::StreamSocket> accept() override {
        std::unique_lock<std::mutex> lock(mutex);
        // Counted and announced before the wait, so a test can tell that the accept thread has
        // arrived before it pushes a stream or closes the socket.
        ++accepts;
        changed.notify_all();
        // The condition is checked before sleeping, so a push or a close that came before accept()
        // is not lost.
        changed.wait(lock, [this] { return closed || !queue.empty(); });
        // Closing wins over the queue: streams still waiting in it are not handed out after
        // close().
        if (closed) return nullptr;
        auto next = std::move(queue.front());
        queue.pop_front();
        return next;
    }
    bool close() override {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        // Wakes every blocked accept(). closed is not reset, so later calls return null at once.
        changed.notify_all();
        return true;
    }
    platform::SocketFailure lastFailure() const override { return failure; }
    void push(std::unique_ptr<platform::StreamSocket> stream) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(stream));
        // Wakes all waiters, because a test may wait on the same condition variable and a single
        // wake-up could go to it instead of accept().
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<platform::StreamSocket>> queue;
    bool closed = false;
    std::atomic<int> accepts{0};  // read by tests while the accept thread waits
    std::uint16_t boundPort = 0;
    int backlog = -1;
    int receiveTimeout = -1;
    bool bindSucceeds = true;
    bool listenSucceeds = true;
    bool timeoutSucceeds = true;
    platform::SocketFailure failure;  // the reason given for a failed step
};

// Hands out FakeListenSockets and keeps a share of each in created, so a test can push streams or
// read counters after the code under test has dropped its own. Startup and cleanup are only
// counted; nothing enforces their order.
class FakeSocketApi : public platform::SocketApi {
public:
    bool startup() override {
        ++startups;
        return startupSucceeds;
    }
    bool cleanup() override {
        ++cleanups;
        return cleanupSucceeds;
    }
    std::shared_ptr<platform::ListenSocket> createListenSocket() override {
        if (!socketSucceeds) return nullptr;
        auto socket = std::make_shared<FakeListenSocket>();
        // The settings are copied once, at creation. Change them before the listener is created;
        // for one that exists, change the fields of the socket in created.
        socket->bindSucceeds = bindSucceeds;
        socket->listenSucceeds = listenSucceeds;
        socket->timeoutSucceeds = timeoutSucceeds;
        socket->failure = socketFailure;
        created.push_back(socket);
        return socket;
    }
    // There are no outgoing connections here: each request gets null.
    std::unique_ptr<platform::ClientSocket> createClientSocket() override { return nullptr; }
    // Looks at each stream's pending bytes; when none has any, waits a millisecond at most (the
    // tests move their own clocks), so that a loop around it cannot spin.
    bool waitReadable(const std::vector<std::shared_ptr<platform::StreamSocket>>& streams, int,
                      std::vector<bool>& readable) override {
        ++readableWaits;
        // Sized anew on each call, so readable[i] belongs to streams[i] and nothing is left over
        // from an earlier wait.
        readable.assign(streams.size(), false);
        bool any = false;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            readable[i] = streams[i]->hasPendingData();
            any = any || readable[i];
        }
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // True also when no stream is readable; the caller has to look at the flags.
        return true;
    }

    platform::SocketFailure lastFailure() const override { return apiFailure; }

    std::vector<std::shared_ptr<FakeListenSocket>> created;
    // The reasons the fakes give for their failures: the interface's, and each socket's.
    platform::SocketFailure apiFailure;
    platform::SocketFailure socketFailure;
    std::atomic<int> readableWaits{0};
    int startups = 0;
    int cleanups = 0;
    bool startupSucceeds = true;
    bool cleanupSucceeds = true;
    bool socketSucceeds = true;
    bool bindSucceeds = true;
    bool listenSucceeds = true;
    bool timeoutSucceeds = true;
};

// Records every status record passed to the service manager.
class FakeStatusChannel : public platform::ServiceStatusChannel {
public:
    bool registerControlHandler() override { return registerSucceeds; }
    bool setStatus(const platform::ServiceStatusRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(record);
        // The index counts from 0 and the record is already stored: failAtReport = 2 fails the
        // third report only, and that report still appears in records.
        if (failAtReport >= 0 && static_cast<int>(records.size()) - 1 == failAtReport) return false;
        return true;
    }
    std::uint32_t lastError() override { return 1234; }

    // Copies under the lock, so a test can look at the records while the service thread goes on
    // reporting.
    std::vector<platform::ServiceStatusRecord> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }

    std::mutex mutex;
    std::vector<platform::ServiceStatusRecord> records;
    bool registerSucceeds = true;
    int failAtReport = -1;  // index of the report that fails, or -1
};

// Forwards to a stream that the test keeps, so that it can be looked at after the code under
// test has let go of the connection.
class SharedStream : public platform::StreamSocket {
public:
    // The inner stream must not be null, as each call goes straight to it. Destroying this wrapper
    // does not call close() on it, so closes counts explicit calls only.
    explicit SharedStream(std::shared_ptr<FakeStream> inner) : inner_(std::move(inner)) {}
    int receive(char* b, int c) override { return inner_->receive(b, c); }
    int send(const char* d, int l) override { return inner_->send(d, l); }
    bool setReceiveTimeout(int ms) override { return inner_->setReceiveTimeout(ms); }
    bool shutdownBoth() override { return inner_->shutdownBoth(); }
    bool close() override { return inner_->close(); }
    bool peerAddress(std::string& a, std::uint16_t& p) override { return inner_->peerAddress(a, p); }
    bool localAddress(std::string& a, std::uint16_t& p) override { return inner_->localAddress(a, p); }
    bool hasPendingData() override { return inner_->hasPendingData(); }
    void abort() override { inner_->abort(); }

private:
    std::shared_ptr<FakeStream> inner_;
};

// Waits up to two seconds for a condition that another thread makes true.
template <typename Condition>
bool eventually(Condition condition) {
    // The condition runs without a lock, so it must take one itself or read atomics. A sleep may
    // last longer than a millisecond, so the 2000 rounds can take more than two seconds.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so a change made during it still counts.
    return condition();
}

}  // namespace vostrel::fakes
