#include "agent/connection_tally.h"

#include <utility>

#include "agent/allowed_senders.h"
#include "agent/connection_admission.h"
#include "agent/connection_handler.h"

namespace vostrel {

namespace {

// Addresses remembered under "other addresses" in one interval; past it they are only counted.
constexpr std::size_t kOtherAddressesKept = 4096;

int index(TallyKind kind) { return static_cast<int>(kind); }

// The summary's words for a count of each kind.
std::string countedPart(TallyKind kind, long long count) {
    const std::string n = std::to_string(count);
    switch (kind) {
        case TallyKind::NotAllowed: return n + " refused (not among ALLOWED_SENDERS=)";
        case TallyKind::SourceBusy:
            return n + " closed unread (" + std::to_string(kConnectionsPerSource) +
                   " connections in progress from the address)";
        case TallyKind::Full: return n + " closed unread (every place taken)";
        case TallyKind::Evicted: return n + " closed unread to make room";
        case TallyKind::NoThread: return n + " closed unanswered (no thread)";
        case TallyKind::WithoutCommand: return n + " without a command (left out of the log)";
        case TallyKind::AcceptFailed: break;  // summed up on a line of its own
    }
    return n;
}

std::string countedParts(const long long (&counted)[kTallyKinds]) {
    std::string parts;
    for (int kind = 0; kind < kTallyKinds; ++kind) {
        if (counted[kind] == 0) continue;
        if (!parts.empty()) parts += ", ";
        parts += countedPart(static_cast<TallyKind>(kind), counted[kind]);
    }
    return parts;
}

}  // namespace

std::string tallyFirstLine(TallyKind kind, const std::string& source) {
    switch (kind) {
        case TallyKind::NotAllowed: return refusedSenderLine(source);
        case TallyKind::SourceBusy:
            return "Connection from " + source + " closed unread: the address already has " +
                   std::to_string(kConnectionsPerSource) + " connections in progress";
        case TallyKind::Full:
            return "Connection from " + source +
                   " closed unread: every place for connections in progress is taken";
        case TallyKind::Evicted:
            return "Idle connection from " + source +
                   " closed unread to make room: every place is taken and the address holds "
                   "more than its share";
        case TallyKind::NoThread:
            return "Connection from " + source + " closed unanswered: no thread could be started";
        case TallyKind::AcceptFailed:
            return "A connection could not be accepted (no descriptor or memory left); it waits "
                   "in the listen queue";
        case TallyKind::WithoutCommand: break;
    }
    return std::string();
}

ConnectionTally::ConnectionTally(std::function<std::uint32_t()> clock) : clock_(std::move(clock)) {}

void ConnectionTally::startIntervalIfIdle() {
    if (open_) return;
    open_ = true;
    intervalStart_ = clock_();
}

ConnectionTally::Counts& ConnectionTally::countsFor(const std::string& source) {
    const auto named = named_.find(source);
    if (named != named_.end()) return named->second;
    if (static_cast<int>(named_.size()) < kTallySourcesNamed) return named_[source];
    if (othersSeen_.size() < kOtherAddressesKept) {
        othersSeen_.insert(source);
    } else if (othersSeen_.count(source) == 0) {
        othersBeyondBound_ = true;
    }
    return others_;
}

std::vector<TallyLine> ConnectionTally::note(TallyKind kind, const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    startIntervalIfIdle();
    if (kind == TallyKind::AcceptFailed) {
        if (acceptFailureWritten_) {
            ++acceptFailures_;
            return {};
        }
        acceptFailureWritten_ = true;
        return {TallyLine{tallyFirstLine(kind, source), std::string()}};
    }
    Counts& counts = countsFor(source);
    const bool named = &counts != &others_;
    if (!named || counts.written[index(kind)] || kind == TallyKind::WithoutCommand) {
        ++counts.counted[index(kind)];
        return {};
    }
    counts.written[index(kind)] = true;
    return {TallyLine{tallyFirstLine(kind, source), source}};
}

bool ConnectionTally::recordWithoutCommand(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    startIntervalIfIdle();
    Counts& counts = countsFor(source);
    if (&counts != &others_ && counts.recordedWithoutCommand < kRecordedWithoutCommandPerSource &&
        recordedWithoutCommand_ < kRecordedWithoutCommandInAll) {
        ++counts.recordedWithoutCommand;
        ++recordedWithoutCommand_;
        return true;
    }
    ++counts.counted[index(TallyKind::WithoutCommand)];
    return false;
}

std::vector<TallyLine> ConnectionTally::due(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return {};
    const std::uint32_t elapsed = clock_() - intervalStart_;
    if (!all && elapsed < kTallyIntervalMs) return {};
    const std::string period = "In the last " + std::to_string((elapsed + 999) / 1000) + " s, ";
    std::vector<TallyLine> lines;
    for (const auto& [source, counts] : named_) {
        const std::string parts = countedParts(counts.counted);
        if (parts.empty()) continue;
        lines.push_back({period + "more connections from " + source + ": " + parts,
                         source + "; also " + parts});
    }
    const std::string parts = countedParts(others_.counted);
    if (!parts.empty()) {
        const std::string addresses = (othersBeyondBound_ ? "more than " : "") +
                                      std::to_string(othersSeen_.size()) + " other addresses";
        lines.push_back({period + "connections from " + addresses + ": " + parts,
                         addresses + "; " + parts});
    }
    if (acceptFailures_ > 0) {
        lines.push_back({period + "the listener could not accept a connection " +
                             std::to_string(acceptFailures_) + " more times",
                         std::string()});
    }
    open_ = false;
    acceptFailureWritten_ = false;
    acceptFailures_ = 0;
    named_.clear();
    others_ = Counts();
    othersSeen_.clear();
    othersBeyondBound_ = false;
    recordedWithoutCommand_ = 0;
    return lines;
}

void ConnectionTally::write(EventReporter& events, const std::vector<TallyLine>& lines) {
    for (const TallyLine& line : lines) {
        events.warningLine(line.text);
        if (!line.eventInsertion.empty()) events.report(kResultCommandError, line.eventInsertion);
    }
}

}  // namespace vostrel
