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
    if (interval_.open) return;
    interval_.open = true;
    interval_.start = clock_();
}

ConnectionTally::Counts& ConnectionTally::countsFor(const std::string& source) {
    const auto named = interval_.named.find(source);
    if (named != interval_.named.end()) return named->second;
    if (static_cast<int>(interval_.named.size()) < kTallySourcesNamed) {
        return interval_.named[source];
    }
    if (interval_.othersSeen.size() < kOtherAddressesKept) {
        interval_.othersSeen.insert(source);
    } else if (interval_.othersSeen.count(source) == 0) {
        interval_.othersBeyondBound = true;
    }
    return interval_.others;
}

std::vector<TallyLine> ConnectionTally::note(TallyKind kind, const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    startIntervalIfIdle();
    const bool ofListener = kind == TallyKind::AcceptFailed;
    Counts& counts = ofListener ? interval_.listener : countsFor(source);
    const bool named = ofListener || &counts != &interval_.others;
    if (!named || counts.written[index(kind)] || kind == TallyKind::WithoutCommand) {
        ++counts.counted[index(kind)];
        return {};
    }
    counts.written[index(kind)] = true;
    // The listener's line names no address, so it has no event.
    return {TallyLine{tallyFirstLine(kind, source), ofListener ? std::string() : source}};
}

bool ConnectionTally::recordWithoutCommand(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    startIntervalIfIdle();
    Counts& counts = countsFor(source);
    if (&counts != &interval_.others &&
        counts.recordedWithoutCommand < kRecordedWithoutCommandPerSource &&
        interval_.recordedWithoutCommand < kRecordedWithoutCommandInAll) {
        ++counts.recordedWithoutCommand;
        ++interval_.recordedWithoutCommand;
        return true;
    }
    ++counts.counted[index(TallyKind::WithoutCommand)];
    return false;
}

std::vector<TallyLine> ConnectionTally::due(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interval_.open) return {};
    const std::uint32_t elapsed = clock_() - interval_.start;
    if (!all && elapsed < kTallyIntervalMs) return {};
    const std::string period = "In the last " + std::to_string((elapsed + 999) / 1000) + " s, ";
    std::vector<TallyLine> lines;
    for (const auto& [source, counts] : interval_.named) {
        const std::string parts = countedParts(counts.counted);
        if (parts.empty()) continue;
        lines.push_back({period + "more connections from " + source + ": " + parts,
                         source + "; also " + parts});
    }
    const std::string parts = countedParts(interval_.others.counted);
    if (!parts.empty()) {
        const std::string addresses = (interval_.othersBeyondBound ? "more than " : "") +
                                      std::to_string(interval_.othersSeen.size()) +
                                      " other addresses";
        lines.push_back({period + "connections from " + addresses + ": " + parts,
                         addresses + "; " + parts});
    }
    const long long failures = interval_.listener.counted[index(TallyKind::AcceptFailed)];
    if (failures > 0) {
        lines.push_back({period + "the listener could not accept a connection " +
                             std::to_string(failures) + " more times",
                         std::string()});
    }
    interval_ = Interval();
    return lines;
}

// A tally line is a warning line and nothing more: where lines are also events, it is a warning
// event with the line as its text. It no longer borrows the CMD Error event, whose text reports
// a command from an address: that repeated every line in the log and counted refusals and
// summaries among the failed commands.
void ConnectionTally::write(EventReporter& events, const std::vector<TallyLine>& lines) {
    for (const TallyLine& line : lines) {
        events.warningLine(line.text);
    }
}

}  // namespace vostrel
