// Which accepted connections get a thread: the sender list, and caps on the connections in
// progress per source address and in all, so that a flood of connections from the network
// cannot use up the threads and descriptors that a card's command needs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/allowed_senders.h"
#include "platform/net.h"
#include "platform/system.h"

namespace vostrel {

// A card holds one connection at a time; the rest leaves room for the sender tool and for a few
// peers behind one address.
constexpr int kConnectionsPerSource = 8;
// Connections in progress at most, when the host's limits allow that many.
constexpr int kMaxConnectionsInProgress = 256;
// Connections in progress at least, however low the host's limits.
constexpr int kMinConnectionsInProgress = 8;

// The cap on connections in progress for the limits the agent read at start: a quarter of the
// descriptors and of the threads left (each connection takes one of each, and the shutdown
// script and the sender need their own), within the bounds above.
int connectionCapFor(const platform::ResourceLimits& limits);

enum class Admission {
    Admitted,
    NotAllowed,  // the address is not among ALLOWED_SENDERS=
    SourceBusy,  // the address already holds kConnectionsPerSource connections in progress
    Full,        // the total cap is reached and no idle connection may give way
};

// The register of connections in progress, from their acceptance to the close of their socket.
// Thread-safe.
class ConnectionAdmission {
public:
    ConnectionAdmission(const AllowedSenders& senders, int totalCap,
                        int perSourceCap = kConnectionsPerSource);

    // Decides on a connection just accepted from source. When admitted, id numbers it for the
    // later calls. At the total cap, room is made by ending the oldest connection that has sent
    // nothing yet (StreamSocket::abort) among the sources that hold more than their share of the
    // cap (the cap divided by the sources holding connections, the new one counted); its source
    // is then put in evictedSource. A source within its share never loses a connection.
    Admission admit(const std::string& source, const std::shared_ptr<platform::StreamSocket>& socket,
                    std::uint64_t& id, std::string& evictedSource);

    // The connection's text has come: it can no longer give way. Returns false when it was
    // ended to make room before; its thread then closes it without a reply.
    bool settle(std::uint64_t id);

    // The connection's socket is about to be closed: its place is free. Call once per admitted
    // connection, after settle() or instead of it; a connection ended to make room has already
    // given its place up.
    void release(std::uint64_t id);

    int inProgress() const;
    int totalCap() const { return totalCap_; }

private:
    struct Entry {
        std::string source;
        std::shared_ptr<platform::StreamSocket> socket;
        bool settled = false;
    };
    bool makeRoom(const std::string& newcomer, std::string& evictedSource);
    void forget(std::map<std::uint64_t, Entry>::iterator entry);

    const AllowedSenders& senders_;
    const int totalCap_;
    const int perSourceCap_;
    mutable std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Entry> entries_;  // in order of admission: the oldest first
    std::map<std::string, int> perSource_;
};

}  // namespace vostrel
