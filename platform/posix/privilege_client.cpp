/*
 * Turns calls on the network side into requests to the privileged helper and hands the replies
 * back to the threads that asked. A call numbers its request, registers a waiter under that
 * number, sends the record and sleeps; the reader thread receives the packets, finds the waiter by
 * the echoed number and wakes it. Children's ends arrive unasked and are matched by child id
 * instead. One mutex guards the waiters, the children and the closing flags, while sending has its
 * own. The helper-facing object on top checks scripts and programs against the plan and the
 * settings' limits before it asks, so the configuration has to be read before cards can be
 * switched off.
 */
#include "platform/posix/privilege_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/posix/listen_binding.h"
#include "platform/system.h"

namespace vostrel::platform::privsep {

namespace {

// The reader only blocks in recvmsg().
constexpr std::size_t kReaderStack = 64 * 1024;

}  // namespace

ChannelClient::ChannelClient(int channel, std::function<void(const std::string&)> lost)
    : channel_(channel), lost_(std::move(lost)) {}

ChannelClient::~ChannelClient() {
    // The reader must be gone before the descriptor is closed: otherwise its number could be given
    // to another open file while the reader still receives on it.
    finish();
    ::close(channel_);
}

void ChannelClient::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the shutdown, so that the reader, woken by it, already sees in close() that
        // the end was wanted and does not call lost_.
        stopping_ = true;
    }
    ::shutdown(channel_, SHUT_RDWR);
    // The reader goes through close() on its way out, so once this returns every waiter has been
    // notified.
    reader_.join();
}

bool ChannelClient::start() {
    // The thread works on this object by pointer, so the object must stay in place until finish()
    // has joined it.
    return reader_.start([this] { readReplies(); }, kReaderStack) == 0;
}

ChannelClient::Answer ChannelClient::ask(RequestKind kind, std::uint32_t argument,
                                         int descriptor) {
    Answer answer;
    // Lives on the asking thread's stack; the map only points to it. That holds because the entry
    // is erased under mutex_ before this method returns, and the reader touches it only under the
    // same mutex.
    Pending pending;
    std::uint32_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return answer;
        sequence = nextSequence_++;
        // Zero is skipped when the counter wraps, as it is the number that Ended replies carry:
        // after 4294967295 comes 1.
        if (nextSequence_ == 0) nextSequence_ = 1;
        // Registered before the record is sent, since the reply may arrive before sendPacket()
        // returns, and the reader drops a reply that has no waiter.
        pending_[sequence] = &pending;
    }
    Request request;
    request.kind = kind;
    request.sequence = sequence;
    request.argument = argument;
    const auto record = encodeRequest(request);
    bool sent;
    {
        // Keeps senders apart without holding mutex_, so the reader can go on handing out replies
        // while a send blocks.
        std::lock_guard<std::mutex> lock(sending_);
        sent = sendPacket(channel_, record.data(), record.size(), descriptor);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so a reply or a close that came between the send
    // and this lock is not missed. After a failed send no reply is waited for.
    if (sent) pending.changed.wait(lock, [&] { return pending.done || closed_; });
    pending_.erase(sequence);
    // Decided by done and not by closed_: a reply that arrived just before the channel closed
    // still counts as an answer.
    if (!pending.done) return answer;
    answer.answered = true;
    answer.reply = pending.reply;
    answer.descriptor = pending.descriptor;
    return answer;
}

bool ChannelClient::waitForEnd(std::uint32_t child, int milliseconds, ProcessEnd& end) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = children_.find(child);
    // A child that was forgotten or never noted counts as over, and end is left as the caller had
    // it.
    if (found == children_.end()) return true;
    Child& known = found->second;
    const auto over = [&] { return closed_ || known.ended; };
    if (milliseconds < 0) {
        known.changed.wait(lock, over);
    } else if (!known.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), over)) {
        // Only the time limit leads here; wait_for() gives the condition's value at the limit, so
        // an end that comes at the last moment still counts.
        return false;
    }
    // When the channel closed first, end stays untouched, which is how the caller can tell that
    // the outcome is not known.
    if (known.ended) end = known.end;
    return true;
}

void ChannelClient::forget(std::uint32_t child) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing destroys the condition variable too, so no thread may still be waiting for this
    // child.
    children_.erase(child);
}

void ChannelClient::close(const std::string& why) {
    bool stopping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // Copied under the lock so that lost_ can be called without it; a callback that uses this
        // client again would otherwise block on mutex_.
        stopping = stopping_;
        for (auto& waiting : pending_) waiting.second->changed.notify_all();
        for (auto& child : children_) child.second.changed.notify_all();
    }
    if (lost_ && !stopping) lost_(why);
}

void ChannelClient::readReplies() {
    for (;;) {
        // One byte more than a reply: a longer packet shows as Truncated.
        std::uint8_t buffer[kReplySize + 1];
        Received received = receivePacket(channel_, buffer, sizeof buffer);
        if (received.status != Received::Status::Record) {
            // A truncated packet may still have brought descriptors, and no waiter will take them
            // over.
            closeDescriptors(received);
            close(received.status == Received::Status::Closed ? "the channel closed"
                                                              : "the channel failed");
            return;
        }
        Reply reply;
        const Broken broken =
            decodeReply(buffer, received.size, received.descriptorCount, reply);
        if (broken != Broken::None) {
            closeDescriptors(received);
            close(std::string("it sent ") + brokenText(broken));
            return;
        }
        const int descriptor = received.descriptorCount == 1 ? received.descriptors[0] : -1;
        // Notified under the lock: a waiter that sees its end may go and free what it waits on.
        std::lock_guard<std::mutex> lock(mutex_);
        // An end answers no request, so it is looked up by child id before any matching by
        // sequence. One for a forgotten child finds no entry and makes none, as nobody would
        // remove it.
        if (reply.kind == ReplyKind::Ended) {
            const auto found = children_.find(reply.value);
            if (found != children_.end()) {
                found->second.ended = true;
                found->second.end =
                    ProcessEnd{true, reply.exitCode, (reply.flags & kEndedBySignal) != 0};
                found->second.changed.notify_all();
            }
            continue;
        }
        const auto waiting = pending_.find(reply.sequence);
        if (waiting == pending_.end()) {
            // No thread will receive this reply, so its descriptor would stay open for good if it
            // were not closed here.
            if (descriptor >= 0) ::close(descriptor);
            continue;
        }
        // Known from here, before its end can come: the helper sends a child's start before it
        // can see the child end.
        if (reply.kind == ReplyKind::Started) children_[reply.value];
        Pending& pending = *waiting->second;
        pending.reply = reply;
        pending.descriptor = descriptor;
        pending.done = true;
        pending.changed.notify_all();
    }
}

namespace {

// A child started by the helper, seen through the channel.
class HelperChild final : public ChildProcess {
public:
    // Holds the client by reference, so it must be destroyed before the HelperSide that made it.
    // Its destructor only drops the record of the child; it sends nothing to the helper.
    HelperChild(ChannelClient& client, std::uint32_t child) : client_(client), child_(child) {}
    ~HelperChild() override { client_.forget(child_); }
    HelperChild(const HelperChild&) = delete;
    HelperChild& operator=(const HelperChild&) = delete;

    void wait() override { client_.waitForEnd(child_, -1, end_); }
    bool waitFor(int milliseconds) override {
        // A negative time means no limit to waitForEnd(), so it becomes 0 here: waitFor(-5) looks
        // once and returns.
        return client_.waitForEnd(child_, milliseconds < 0 ? 0 : milliseconds, end_);
    }
    ProcessEnd end() const override { return end_; }

private:
    ChannelClient& client_;
    const std::uint32_t child_;
    ProcessEnd end_;
};

class HelperSide final : public PrivilegedHelper, public ProcessLauncher {
public:
    HelperSide(int channel, const SeparationPlan& plan, Console& console)
        : plan_(plan),
          console_(console),
          client_(channel,
                  [&console](const std::string& why) {
                      // Runs on the reader thread and captures the console alone, not the object.
                      console.errorLine("Vostrel: the privileged helper has ended (" + why +
                                        "); the agent ends, so that the service manager starts "
                                        "it again");
                      console.exitImmediately(1);
                  }),
          sockets_(socketApiBindingThrough(
              [this](int descriptor, std::uint16_t port) { return bind(descriptor, port); })) {}

    bool start() { return client_.start(); }

    void finish() override { client_.finish(); }

    ProcessLauncher& launcher() override { return *this; }
    SocketApi& sockets() override { return *sockets_; }

    ConfigurationCopy readConfiguration() override {
        ConfigurationCopy copy;
        const ChannelClient::Answer answer = client_.ask(RequestKind::ReadConfiguration, 0);
        if (!answer.answered) {
            copy.problem = "the privileged helper did not answer";
            return copy;
        }
        if (answer.reply.kind != ReplyKind::Configuration) {
            refused(answer.reply, "read the configuration");
            copy.problem = "the privileged helper did not read it";
            return copy;
        }
        const int error = answer.reply.error;
        // Sets only the problem text; a partial text that came with ReadFailed or TooLong is still
        // handed on below. Read and Absent leave the problem empty.
        switch (static_cast<ConfigurationStatus>(answer.reply.value)) {
            case ConfigurationStatus::Read:
            case ConfigurationStatus::Absent:
                break;
            case ConfigurationStatus::OpenFailed:
                // As the file loader says it.
                copy.problem = error != 0 && error != ENOENT ? std::strerror(error)
                                                             : "it cannot be opened";
                break;
            case ConfigurationStatus::ReadFailed:
                copy.problem = error != 0 ? std::strerror(error) : "it cannot be read";
                break;
            case ConfigurationStatus::TooLong:
                copy.problem = "it is longer than " + std::to_string(kConfigurationCopyLimit) +
                               " bytes, and only that much of it is read";
                break;
        }
        // startProgram() reads the limits under the same mutex, possibly from another thread.
        std::lock_guard<std::mutex> lock(mutex_);
        if (answer.descriptor < 0) {
            limits_ = plan_.limitsFrom(nullptr);
            return copy;
        }
        // What this side may ask for, read from the very text the helper read it from.
        const int reader = ::dup(answer.descriptor);
        // The duplicate lets fclose() end this reading without closing the descriptor that the
        // caller's stream needs. Both share one file position, however, so it is set back to the
        // start afterwards; without that the caller would begin where limitsFrom() stopped.
        std::FILE* file = reader >= 0 ? ::fdopen(reader, "r") : nullptr;
        limits_ = plan_.limitsFrom(file);
        if (file != nullptr) {
            std::fclose(file);
        } else if (reader >= 0) {
            ::close(reader);
        }
        ::lseek(answer.descriptor, 0, SEEK_SET);
        // On success the stream owns the descriptor and fclose() closes it; on failure it is still
        // ours to close.
        copy.file = ::fdopen(answer.descriptor, "r");
        if (copy.file == nullptr) {
            ::close(answer.descriptor);
            copy.problem = "it cannot be read";
        }
        return copy;
    }

    // A script is asked for by its kind only; the helper knows its path.
    std::unique_ptr<ChildProcess> startScript(platform::ScriptKind kind,
                                              const std::string& scriptPath,
                                              const std::string&) override {
        const bool drill = kind == platform::ScriptKind::Drill;
        // A path other than the plan's for this kind is turned down before anything is sent,
        // because the request could not carry it.
        if (scriptPath != (drill ? plan_.drillScript : plan_.script)) return nullptr;
        return started(client_.ask(RequestKind::StartScript,
                                   static_cast<std::uint32_t>(drill ? ScriptKind::Drill
                                                                    : ScriptKind::Shutdown)),
                       drill ? "start the drill script" : "start the shutdown script");
    }

    // The helper starts the sender only with the arguments that the settings give each card.
    std::unique_ptr<ChildProcess> startProgram(const std::string& programPath,
                                               const std::vector<std::string>& arguments,
                                               const std::string&) override {
        if (programPath != plan_.sender) return nullptr;
        std::uint32_t card = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::uint32_t index = 0; index < 2; ++index) {
                const std::vector<std::string>& allowed = limits_.switchOffArguments[index];
                // Index 0 is card 1 and index 1 is card 2, which leaves 0 to mean no match. An
                // empty list allows nothing, so it does not match an empty request either.
                if (!allowed.empty() && allowed == arguments) card = index + 1;
            }
        }
        if (card == 0) return nullptr;
        return started(client_.ask(RequestKind::SwitchCardOff, card), "start the sender");
    }

private:
    // Reports like bind() itself, through errno. The passed descriptor refers to the same socket
    // in both processes, so the helper's bind takes effect on the caller's socket.
    bool bind(int descriptor, std::uint16_t port) {
        const ChannelClient::Answer answer =
            client_.ask(RequestKind::BindListener, port, descriptor);
        if (!answer.answered) {
            errno = EPIPE;
            return false;
        }
        if (answer.reply.kind != ReplyKind::Bound) {
            refused(answer.reply, "bind the listener");
            errno = EACCES;
            return false;
        }
        errno = answer.reply.error;
        return answer.reply.error == 0;
    }

    std::unique_ptr<ChildProcess> started(const ChannelClient::Answer& answer, const char* what) {
        if (!answer.answered) return nullptr;
        if (answer.reply.kind == ReplyKind::Started) {
            return std::make_unique<HelperChild>(client_, answer.reply.value);
        }
        // NotStarted is an ordinary failure and gives null without a line; a refusal or a reply of
        // the wrong kind is also logged.
        if (answer.reply.kind != ReplyKind::NotStarted) refused(answer.reply, what);
        return nullptr;
    }

    void refused(const Reply& reply, const char* what) {
        // Only a Refused reply holds a Refusal in its value; in other kinds that field means
        // something else, such as a child's id.
        const char* reason = reply.kind == ReplyKind::Refused
                                 ? refusalText(static_cast<Refusal>(reply.value))
                                 : "an answer of another kind";
        console_.errorLine(std::string("Vostrel: the privileged helper did not ") + what + ": " +
                           reason);
    }

    const SeparationPlan plan_;
    Console& console_;
    // Declared before sockets_, whose binding calls back into this client, so it is built first
    // and destroyed last of the two.
    ChannelClient client_;
    std::unique_ptr<SocketApi> sockets_;
    std::mutex mutex_;
    PrivilegedLimits limits_;
};

}  // namespace

std::unique_ptr<PrivilegedHelper> makeHelperSide(int channel, const SeparationPlan& plan,
                                                 Console& console) {
    // The channel belongs to the new object from here on and is closed when that is destroyed, so
    // the caller must not close it as well.
    auto side = std::make_unique<HelperSide>(channel, plan, console);
    if (!side->start()) return nullptr;
    return side;
}

}  // namespace vostrel::platform::privsep
