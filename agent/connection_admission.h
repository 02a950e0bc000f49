// Which accepted connections get a thread, and when: the sender list, a cap on the connections
// from one address, a cap on the connections that hold a thread (places), and a queue of
// accepted connections that wait for a place. A connection whose text has come goes ahead of
// every one that has sent nothing, and one that has sent nothing for longer than a card takes
// gives its place up to a text, so that no flood of connections from the network can keep a
// card's command from a thread.
#pragma once

#include <condition_variable>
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
// A watch of the waiting connections with none to watch ends after this long.
constexpr int kWatchIdleMs = 2000;
// How long a card may take from its connection to its text. A card sends its text right after
// the connection is made, so the text is there within a round trip; a connection that has said
// nothing for this long gives its place up when a text waits for one.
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
    std::uint32_t acceptedAt = 0;  // on the register's clock
    std::shared_ptr<platform::StreamSocket> socket;
    std::string source;
    std::uint16_t port = 0;
    // The bytes of its one receive when that was made before it had a place (its text was
    // there); textRead false: its thread receives.
    bool textRead = false;
    int received = 0;
    std::string text;
};

// Why a waiting connection was closed unread.
enum class Dropped {
    Silent,    // it had sent nothing within its receive time (2 s) while it waited for a place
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
// finds a place that frees within milliseconds. A connection that holds a place and has sent
// nothing for kSilenceGraceMs gives it up to a text that waits (StreamSocket::abort wakes its
// thread, which closes it unless its text has come after all). The waiting connections that
// have sent nothing are watched (awaitSilentWaiting, claim): one whose text comes is read at
// once, wherever it waits. One that sends nothing within its receive time, or the oldest such
// when the queue is full, is closed unread.
class ConnectionAdmission {
public:
    // clock gives milliseconds on a wrapping counter (the host's tick count).
    ConnectionAdmission(const AllowedSenders& senders, int places,
                        std::function<std::uint32_t()> clock, int waiting = kMaxWaitingConnections,
                        int perSourceCap = kConnectionsPerSource);

    // Whether a connection from source may be admitted now (the list, the cap per address);
    // Admitted when it may. Nothing is registered.
    Admission screen(const std::string& source) const;

    // Registers a connection just accepted (its id and acceptance time are set here). Returns
    // Admitted when it has a place at once (it is then among out.start), Waiting when it waits
    // (or was dropped at once, among out.dropped), or why it was refused. out also gets what the
    // arrival changed for the others.
    Admission admit(AdmittedConnection connection, Rearrangement& out);

    // Milliseconds since the connection was accepted.
    std::uint32_t ageOf(std::uint64_t id) const;

    // Called by a connection's thread when it has waited kSilenceGraceMs for its text in vain.
    // Returns true when it may wait on for the rest of its receive; false when it must give its
    // place up (a text waits for one), closing it unread.
    bool keepWaiting(std::uint64_t id, Rearrangement& out);

    // The connection's receive has ended; textCame tells whether it brought bytes. Returns false
    // when the connection was ended to make room and brought nothing: its thread closes it
    // without a reply. A text that came despite an end requested for it is served. The place
    // it held as a connection without a text may go to one that waits (out).
    bool settle(std::uint64_t id, bool textCame, Rearrangement& out);

    // The connection's socket is about to be closed: its place is free, and goes to the
    // connections that wait (out).
    void release(std::uint64_t id, Rearrangement& out);

    // Whether a watch of the waiting connections should start now (some wait and none runs);
    // when true, it counts as running from here. watchEnded() undoes it when the watch could
    // not be started.
    bool takeWatch();
    void watchEnded();
    // For the watch of the waiting connections that have sent nothing: waits until there is
    // one, then gives their numbers (ascending) and sockets. Returns false, and the watch ends,
    // once closed or when none has waited for kWatchIdleMs.
    bool awaitSilentWaiting(std::vector<std::uint64_t>& ids,
                            std::vector<std::shared_ptr<platform::StreamSocket>>& sockets);
    // Bytes (or the peer's close) have come on these waiting connections (numbers ascending):
    // the watch takes those still waiting out of the queue to read them; they stay counted for
    // their address until answered() or requeue().
    std::vector<AdmittedConnection> claim(const std::vector<std::uint64_t>& ids);
    // A claimed connection was answered and closed by the watch.
    void answered(const AdmittedConnection& connection);
    // A claimed connection brought a command (connection.textRead): it waits for the next place
    // ahead of every connection without a text (out).
    void requeue(AdmittedConnection connection, Rearrangement& out);
    // A round of the watch: closes the waiting connections whose receive time has run out, and
    // hands free places on (out).
    void tick(Rearrangement& out);
    // Ends every wait of the watch, now and later: no connection is accepted any more.
    void close();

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
    std::uint32_t age(std::uint32_t acceptedAt) const;
    void place(AdmittedConnection connection, bool silent, Rearrangement& out);
    void drop(AdmittedConnection connection, Dropped why, Rearrangement& out);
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
    std::deque<AdmittedConnection> ready_;              // waiting with a text that has come
    std::map<std::uint64_t, AdmittedConnection> room_;  // waiting without a text so far
    std::map<std::string, int> perSource_;
    std::condition_variable roomChanged_;
    bool watching_ = false;  // a watch runs
    bool closed_ = false;
};

}  // namespace vostrel
