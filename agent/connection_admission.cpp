#include "agent/connection_admission.h"

#include <algorithm>

namespace vostrel {

int connectionCapFor(const platform::ResourceLimits& limits) {
    std::uint64_t cap = kMaxConnectionsInProgress;
    for (const std::uint64_t limit : {limits.descriptors, limits.threads}) {
        if (limit != 0) cap = std::min<std::uint64_t>(cap, limit / 4);
    }
    return static_cast<int>(std::max<std::uint64_t>(cap, kMinConnectionsInProgress));
}

ConnectionAdmission::ConnectionAdmission(const AllowedSenders& senders, int totalCap,
                                         int perSourceCap)
    : senders_(senders), totalCap_(totalCap), perSourceCap_(perSourceCap) {}

Admission ConnectionAdmission::admit(const std::string& source,
                                     const std::shared_ptr<platform::StreamSocket>& socket,
                                     std::uint64_t& id, std::string& evictedSource) {
    evictedSource.clear();
    if (!isAllowedSender(senders_, source)) return Admission::NotAllowed;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = perSource_.find(source);
    const int holds = held == perSource_.end() ? 0 : held->second;
    if (holds >= perSourceCap_) return Admission::SourceBusy;
    if (static_cast<int>(entries_.size()) >= totalCap_ && !makeRoom(source, evictedSource)) {
        return Admission::Full;
    }
    id = nextId_++;
    entries_.emplace(id, Entry{source, socket, false});
    ++perSource_[source];
    return Admission::Admitted;
}

bool ConnectionAdmission::makeRoom(const std::string& newcomer, std::string& evictedSource) {
    const auto held = perSource_.find(newcomer);
    const int newcomerHolds = held == perSource_.end() ? 0 : held->second;
    const int sources = static_cast<int>(perSource_.size()) + (newcomerHolds == 0 ? 1 : 0);
    const int share = std::max(1, totalCap_ / sources);
    // A newcomer past its own share waits for a place like everyone else.
    if (newcomerHolds + 1 > share) return false;
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->second.settled || perSource_[entry->second.source] <= share) continue;
        // Bytes that have come but not yet been read are a text: that connection stays.
        if (entry->second.socket->hasPendingData()) continue;
        entry->second.socket->abort();
        evictedSource = entry->second.source;
        forget(entry);
        return true;
    }
    return false;
}

void ConnectionAdmission::forget(std::map<std::uint64_t, Entry>::iterator entry) {
    const auto held = perSource_.find(entry->second.source);
    if (held != perSource_.end() && --held->second <= 0) perSource_.erase(held);
    entries_.erase(entry);
}

bool ConnectionAdmission::settle(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(id);
    if (entry == entries_.end()) return false;
    entry->second.settled = true;
    return true;
}

void ConnectionAdmission::release(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(id);
    if (entry != entries_.end()) forget(entry);
}

int ConnectionAdmission::inProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(entries_.size());
}

}  // namespace vostrel
