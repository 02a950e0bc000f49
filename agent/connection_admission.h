// Which accepted connections get a thread, and when: the sender list, a cap on the connections
// from one address, a cap on the connections that hold a thread (places), and a queue of
// accepted connections that wait for a place. A connection that has sent nothing for longer than
// a card takes gives its place up to one that waits, so that no flood of connections from the
// network can keep a card's command from a thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/allowed_senders.h"
#include "platform/net.h"
#include "platform/system.h"

namespace vostrel {

// A card holds one connection at a time; the rest leaves room for the sender tool and for a few
// peers behind one address.
constexpr int kConnectionsPerSource = 8;
// Places (connections with a thread) at most, when the host's limits allow that many.
constexpr int kMaxConnectionsInProgress = 256;
// Places at least, however low the host's limits.
constexpr int kMinConnectionsInProgress = 8;
// Accepted connections waiting for a place at most, when the descriptors allow that many.
constexpr int kMaxWaitingConnections = 4096;
// How long a card may take from its connection to its text. A card sends its text right after
// the connection is made, so the text is there within a round trip; a connection that has said
// nothing for this long gives its place up when another connection waits for one.
constexpr std::uint32_t kSilenceGraceMs = 500;

// The cap on places for the limits the agent read at start: a quarter of the descriptors and of
// the threads left (each place takes one of each, and the shutdown script and the sender need
// their own), within the bounds above.
int connectionCapFor(const platform::ResourceLimits& limits);
// The cap on connections waiting for a place: another quarter of the descriptors (a waiting
// connection has no thread), within kMinConnectionsInProgress and kMaxWaitingConnections.
int waitingCapFor(const platform::ResourceLimits& limits);

enum class Admission {
    Admitted,    // it has a place: start its thread
    Waiting,     // it waits for a place; a later call hands it one
    NotAllowed,  // the address is not among ALLOWED_SENDERS=
    SourceBusy,  // the address already has kConnectionsPerSource connections in progress
};

// A connection accepted and admitted: waiting for a place, or holding one.
struct AdmittedConnection {
    std::uint64_t id = 0;
    std::shared_ptr<platform::StreamSocket> socket;
    std::string source;
    std::uint16_t port = 0;
    // The bytes of its one receive when that was made before it was admitted (its text was
    // there at accept); textRead false: its thread receives.
    bool textRead = false;
    int received = 0;
    std::string text;
};

// Why a waiting connection was closed unread.
enum class Dropped {
    Silent,    // it had sent nothing for kSilenceGraceMs while others waited for a place
    Overflow,  // it had sent nothing and no place, nor a place to wait, was left
};

// What a change of the register asks of its caller, outside the register's lock: start a thread
// for each connection that now has a place, and close each dropped connection and count it.
struct Rearrangement {
    std::vector<AdmittedConnection> start;
    std::vector<std::pair<AdmittedConnection, Dropped>> dropped;
    bool empty() const { return start.empty() && dropped.empty(); }
};

// The register of connections in progress, from their acceptance to the close of their socket.
// Thread-safe.
//
// Connections with a text go first: one whose text came waits only for the next place, while
// one that has sent nothing may use at most the places less a reserve, so that a command always
// finds a place that frees within milliseconds. A waiting connection that has sent nothing for
// kSilenceGraceMs is closed unread; so is one that holds a place, once another waits for it
// (StreamSocket::abort wakes its thread, which closes it unless its text has come after all).
class ConnectionAdmission {
public:
    // clock gives milliseconds on a wrapping counter (the host's tick count).
    ConnectionAdmission(const AllowedSenders& senders, int places,
                        std::function<std::uint32_t()> clock, int waiting = kMaxWaitingConnections,
                        int perSourceCap = kConnectionsPerSource);

    // Whether a connection from source may be admitted now (the list, the cap per address);
    // Admitted when it may. Nothing is registered.
    Admission screen(const std::string& source) const;

    // Registers a connection just accepted (its id is assigned here). Returns Admitted when it
    // has a place at once (it is then among out.start), Waiting when it waits, or why it was
    // refused. out also gets what the arrival changed for the others.
    Admission admit(AdmittedConnection connection, Rearrangement& out);

    // Milliseconds since the connection was accepted.
    std::uint32_t ageOf(std::uint64_t id) const;

    // Called by a connection's thread when it has waited kSilenceGraceMs for its text in vain.
    // Returns true when it may wait on for the rest of its receive; false when it must give its
    // place up (another connection waits for one), closing it unread.
    bool keepWaiting(std::uint64_t id, Rearrangement& out);

    // The connection's receive has ended; textCame tells whether it brought bytes. Returns false
    // when the connection was ended to make room and brought nothing: its thread closes it
    // without a reply. A text that came despite an end requested for it is served. The place
    // it held as a connection without a text may go to one that waits (out).
    bool settle(std::uint64_t id, bool textCame, Rearrangement& out);

    // The connection's socket is about to be closed: its place is free, and goes to the
    // connections that wait (out).
    void release(std::uint64_t id, Rearrangement& out);

    int inProgress() const;  // connections holding a place
    int waiting() const;     // connections waiting for one
    int places() const { return places_; }

private:
    struct Holder {
        std::string source;
        std::shared_ptr<platform::StreamSocket> socket;
        std::uint32_t acceptedAt = 0;
        bool silent = true;     // no text yet
        bool evicting = false;  // asked to give its place up
    };
    struct Waiter {
        AdmittedConnection connection;
        std::uint32_t acceptedAt = 0;
    };
    std::uint32_t age(std::uint32_t acceptedAt) const;
    bool knownText(const Waiter& waiter) const;
    void place(Waiter waiter, bool silent, Rearrangement& out);
    void drop(std::deque<Waiter>& queue, std::deque<Waiter>::iterator waiter, Dropped why,
              Rearrangement& out);
    void pruneSilent(Rearrangement& out);
    void fill(Rearrangement& out);
    void evictForWaiting();
    void bound(Rearrangement& out);
    void forgetSource(const std::string& source);

    const AllowedSenders& senders_;
    const int places_;
    const int silentPlaces_;
    const int waitingCap_;
    const int perSourceCap_;
    const std::function<std::uint32_t()> clock_;
    mutable std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Holder> holders_;  // in order of acceptance: the oldest first
    int silentHolders_ = 0;
    int evictions_ = 0;  // holders asked to give their place up, not yet released
    std::deque<Waiter> ready_;  // waiting with a text that has come
    std::deque<Waiter> room_;   // waiting without a text so far, in order of acceptance
    std::map<std::string, int> perSource_;
};

}  // namespace vostrel
