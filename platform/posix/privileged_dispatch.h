// The privileged helper's decisions: what each request of the network side gets. The network
// side is taken as hostile: a request that is not a sound record ends the channel, and a sound
// one that asks for anything but what the helper's own reading of the settings allows is
// refused. Nothing a request carries names a path, a program or an argument. What the settings
// allow (the listener's port, each card's sender arguments) is the agent's reading of them,
// handed in as PrivilegedLimits (SeparationPlan::limitsFrom); here each request is only held to
// those limits, to the channel's order and to the descriptors that came with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/privilege_channel.h"
#include "platform/privilege_separation.h"

namespace vostrel::platform::privsep {

// What the helper does for real; the tests replace it.
class PrivilegedOperations {
public:
    virtual ~PrivilegedOperations() = default;

    struct ConfigurationText {
        ConfigurationStatus status = ConfigurationStatus::Absent;
        int error = 0;
        int descriptor = -1;  // the text read, for the network side; the dispatch's caller closes it
        PrivilegedLimits limits;  // what the text allows
    };
    // Opens and reads the configuration file, and reads what it allows.
    virtual ConfigurationText readConfiguration() = 0;
    // Whether the descriptor is an IPv4 TCP socket that is neither bound nor listening.
    virtual bool isFreshSocket(int descriptor) = 0;
    // Binds the socket to the port on every local address. Returns 0 or the errno.
    virtual int bindListener(int descriptor, std::uint16_t port) = 0;
};

// A program to start, as the dispatch decided it. The helper starts it beside the channel, so
// that the starts of a burst of commands overlap, and replies Started or NotStarted then.
struct StartOrder {
    enum class Program { None, Script, Sender };
    Program program = Program::None;
    ScriptKind script = ScriptKind::Shutdown;  // with Script
    std::vector<std::string> arguments;        // with Sender: the settings' arguments for a card
};

struct DispatchAnswer {
    // The request was not a sound record: the helper answers nothing and ends the channel.
    bool endChannel = false;
    Broken broken = Broken::None;
    // What to start; the reply (its sequence set) is then sent once the start is done.
    StartOrder start;
    Reply reply;
    int descriptor = -1;  // passed with the reply; the caller closes it once sent
};

class PrivilegedDispatch {
public:
    explicit PrivilegedDispatch(PrivilegedOperations& operations) : operations_(operations) {}

    // Answers one packet of `size` bytes and the descriptors that came with it, which stay the
    // caller's to close.
    DispatchAnswer handle(const std::uint8_t* data, std::size_t size, const int* descriptors,
                          int descriptorCount);

private:
    PrivilegedOperations& operations_;
    bool configurationRead_ = false;
    PrivilegedLimits limits_;
};

}  // namespace vostrel::platform::privsep
