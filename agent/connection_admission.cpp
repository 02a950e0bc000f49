#include "agent/connection_admission.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "agent/connection_handler.h"

namespace vostrel {

namespace {

// Waiting connections looked at, oldest first, for one without a text when the queue is full.
constexpr int kOverflowLook = 16;

}  // namespace

int connectionCapFor(const platform::ResourceLimits& limits) {
    std::uint64_t cap = kMaxConnectionsInProgress;
    for (const std::uint64_t limit : {limits.descriptors, limits.threads}) {
        if (limit != 0) cap = std::min<std::uint64_t>(cap, limit / 4);
    }
    return static_cast<int>(std::max<std::uint64_t>(cap, kMinConnectionsInProgress));
}

int waitingCapFor(const platform::ResourceLimits& limits) {
    std::uint64_t cap = kMaxWaitingConnections;
    if (limits.descriptors != 0) cap = std::min<std::uint64_t>(cap, limits.descriptors / 4);
    return static_cast<int>(std::max<std::uint64_t>(cap, kMinConnectionsInProgress));
}

ConnectionAdmission::ConnectionAdmission(const AllowedSenders& senders, int places,
                                         std::function<std::uint32_t()> clock, int waiting,
                                         int perSourceCap)
    : senders_(senders),
      places_(places),
      // An eighth of the places, at least one, is kept for connections whose text has come.
      silentPlaces_(places - std::max(1, places / 8)),
      waitingCap_(waiting),
      perSourceCap_(perSourceCap),
      clock_(std::move(clock)) {}

std::uint32_t ConnectionAdmission::age(std::uint32_t acceptedAt) const {
    return clock_() - acceptedAt;  // modulo 2^32: right across the counter's wrap
}

Admission ConnectionAdmission::screen(const std::string& source) const {
    if (!isAllowedSender(senders_, source)) return Admission::NotAllowed;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = perSource_.find(source);
    if (held != perSource_.end() && held->second >= perSourceCap_) return Admission::SourceBusy;
    return Admission::Admitted;
}

Admission ConnectionAdmission::admit(AdmittedConnection connection, Rearrangement& out) {
    const Admission screened = screen(connection.source);
    if (screened != Admission::Admitted) return screened;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = nextId_++;
    connection.id = id;
    connection.acceptedAt = clock_();
    ++perSource_[connection.source];
    if (connection.textRead) {
        ready_.push_back(std::move(connection));
    } else {
        room_.emplace(id, std::move(connection));
    }
    fill(out);
    evictForWaiting();
    bound(out);
    if (holders_.count(id) != 0) return Admission::Admitted;
    roomChanged_.notify_one();
    return Admission::Waiting;
}

void ConnectionAdmission::place(AdmittedConnection connection, bool silent, Rearrangement& out) {
    Holder holder;
    holder.source = connection.source;
    holder.socket = connection.socket;
    holder.acceptedAt = connection.acceptedAt;
    holder.silent = silent;
    if (silent) ++silentHolders_;
    holders_.emplace(connection.id, std::move(holder));
    out.start.push_back(std::move(connection));
}

void ConnectionAdmission::drop(AdmittedConnection connection, Dropped why, Rearrangement& out) {
    forgetSource(connection.source);
    out.dropped.emplace_back(std::move(connection), why);
}

void ConnectionAdmission::pruneSilent(Rearrangement& out) {
    // The room is in order of acceptance, so the ones waiting longest are at its front.
    while (!room_.empty()) {
        const auto front = room_.begin();
        if (age(front->second.acceptedAt) < static_cast<std::uint32_t>(kCommandReceiveTimeoutMs)) {
            break;
        }
        AdmittedConnection connection = std::move(front->second);
        room_.erase(front);
        if (connection.socket->hasPendingData()) {
            ready_.push_back(std::move(connection));
        } else {
            drop(std::move(connection), Dropped::Silent, out);
        }
    }
}

void ConnectionAdmission::fill(Rearrangement& out) {
    pruneSilent(out);
    while (static_cast<int>(holders_.size()) < places_) {
        if (!ready_.empty()) {
            AdmittedConnection next = std::move(ready_.front());
            ready_.pop_front();
            place(std::move(next), false, out);
            continue;
        }
        // The watch moves a waiting connection whose text comes to ready_; the others take
        // only the places for connections without a text (one whose text has come just now
        // reads it at once on its thread).
        if (room_.empty() || silentHolders_ >= silentPlaces_) break;
        const auto front = room_.begin();
        AdmittedConnection next = std::move(front->second);
        room_.erase(front);
        place(std::move(next), true, out);
    }
}

void ConnectionAdmission::evictForWaiting() {
    // Only a text makes a silent connection give its place up: one that has sent nothing itself
    // would only take the same place to wait in it.
    const int waiting = static_cast<int>(ready_.size());
    for (auto entry = holders_.begin(); entry != holders_.end() && evictions_ < waiting; ++entry) {
        Holder& holder = entry->second;
        if (!holder.silent || holder.evicting) continue;
        // In order of acceptance: the rest are younger still.
        if (age(holder.acceptedAt) < kSilenceGraceMs) break;
        // Its text is there: its thread is about to read it.
        if (holder.socket->hasPendingData()) continue;
        holder.evicting = true;
        ++evictions_;
        holder.socket->abort();
    }
}

void ConnectionAdmission::bound(Rearrangement& out) {
    while (static_cast<int>(ready_.size() + room_.size()) > waitingCap_) {
        // The oldest that has sent nothing goes; one whose text has come moves ahead instead.
        bool dropped = false;
        int looked = 0;
        for (auto waiter = room_.begin(); waiter != room_.end() && looked < kOverflowLook;
             ++looked) {
            AdmittedConnection connection = std::move(waiter->second);
            waiter = room_.erase(waiter);
            if (connection.socket->hasPendingData()) {
                ready_.push_back(std::move(connection));
                continue;
            }
            drop(std::move(connection), Dropped::Overflow, out);
            dropped = true;
            break;
        }
        if (dropped) continue;
        // Every one looked at has a text: the newest waiting connection goes.
        if (!room_.empty()) {
            const auto newest = std::prev(room_.end());
            AdmittedConnection connection = std::move(newest->second);
            room_.erase(newest);
            drop(std::move(connection), Dropped::Overflow, out);
        } else {
            AdmittedConnection connection = std::move(ready_.back());
            ready_.pop_back();
            drop(std::move(connection), Dropped::Overflow, out);
        }
    }
}

void ConnectionAdmission::forgetSource(const std::string& source) {
    const auto held = perSource_.find(source);
    if (held != perSource_.end() && --held->second <= 0) perSource_.erase(held);
}

std::uint32_t ConnectionAdmission::ageOf(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto holder = holders_.find(id);
    return holder == holders_.end() ? 0 : age(holder->second.acceptedAt);
}

bool ConnectionAdmission::keepWaiting(std::uint64_t id, Rearrangement& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    pruneSilent(out);
    const auto entry = holders_.find(id);
    if (entry == holders_.end()) return true;
    Holder& holder = entry->second;
    if (holder.evicting) return false;
    if (ready_.empty()) return true;
    // Its text may have come this very moment.
    if (holder.socket->hasPendingData()) return true;
    holder.evicting = true;
    ++evictions_;
    return false;
}

bool ConnectionAdmission::settle(std::uint64_t id, bool textCame, Rearrangement& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = holders_.find(id);
    if (entry == holders_.end()) return true;
    Holder& holder = entry->second;
    if (holder.evicting) {
        if (!textCame) return false;
        // The text came before the end reached the connection: it is served, and another
        // connection that has sent nothing makes the room instead.
        holder.evicting = false;
        --evictions_;
    }
    if (holder.silent) {
        holder.silent = false;
        --silentHolders_;
    }
    fill(out);
    evictForWaiting();
    return true;
}

void ConnectionAdmission::release(std::uint64_t id, Rearrangement& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = holders_.find(id);
    if (entry != holders_.end()) {
        if (entry->second.silent) --silentHolders_;
        if (entry->second.evicting) --evictions_;
        forgetSource(entry->second.source);
        holders_.erase(entry);
    }
    fill(out);
    evictForWaiting();
}

bool ConnectionAdmission::takeWatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watching_ || closed_ || room_.empty()) return false;
    watching_ = true;
    return true;
}

void ConnectionAdmission::watchEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    watching_ = false;
}

bool ConnectionAdmission::awaitSilentWaiting(
    std::vector<std::uint64_t>& ids, std::vector<std::shared_ptr<platform::StreamSocket>>& sockets) {
    std::unique_lock<std::mutex> lock(mutex_);
    roomChanged_.wait_for(lock, std::chrono::milliseconds(kWatchIdleMs),
                          [this] { return closed_ || !room_.empty(); });
    ids.clear();
    sockets.clear();
    if (closed_ || room_.empty()) {
        // Nothing has waited for a while: the watch ends, and the next connection that waits
        // starts another.
        watching_ = false;
        return false;
    }
    for (const auto& [id, connection] : room_) {
        ids.push_back(id);
        sockets.push_back(connection.socket);
    }
    return true;
}

std::vector<AdmittedConnection> ConnectionAdmission::claim(const std::vector<std::uint64_t>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AdmittedConnection> claimed;
    for (const std::uint64_t id : ids) {
        const auto waiter = room_.find(id);
        if (waiter == room_.end()) continue;  // placed or dropped meanwhile
        claimed.push_back(std::move(waiter->second));
        room_.erase(waiter);
    }
    return claimed;
}

void ConnectionAdmission::answered(const AdmittedConnection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetSource(connection.source);
}

void ConnectionAdmission::requeue(AdmittedConnection connection, Rearrangement& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(connection));
    fill(out);
    evictForWaiting();
}

void ConnectionAdmission::tick(Rearrangement& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    fill(out);
    evictForWaiting();
}

void ConnectionAdmission::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    roomChanged_.notify_all();
}

int ConnectionAdmission::inProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(holders_.size());
}

int ConnectionAdmission::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(ready_.size() + room_.size());
}

}  // namespace vostrel
