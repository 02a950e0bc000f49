#include "agent/connection_tally.h"

#include <algorithm>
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
        case TallyKind::Full: return n + " closed unread (silent while waiting for a place)";
        case TallyKind::Evicted:
            return n + " closed unread to make room (silent for " +
                   std::to_string(kSilenceGraceMs) + " ms)";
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
                   " closed unread: it sent nothing while it waited for a place, within its " +
                   std::to_string(kCommandReceiveTimeoutMs / 1000) +
                   " s or until the queue of waiting connections was full";
        case TallyKind::Evicted:
            return "Idle connection from " + source + " closed unread to make room: it had sent "
                   "nothing for " + std::to_string(kSilenceGraceMs) +
                   " ms while a text waited for a place";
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
    interval_.condensed = floodGoesOn_ && interval_.start - lastEnd_ < kTallyIntervalMs;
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

std::vector<std::string> ConnectionTally::note(TallyKind kind, const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    startIntervalIfIdle();
    const bool ofListener = kind == TallyKind::AcceptFailed;
    Counts& counts = ofListener ? interval_.listener : countsFor(source);
    const bool named = ofListener || &counts != &interval_.others;
    if (interval_.condensed || !named || counts.written[index(kind)] ||
        kind == TallyKind::WithoutCommand) {
        ++counts.counted[index(kind)];
        interval_.counted = true;
        return {};
    }
    counts.written[index(kind)] = true;
    ++interval_.records;
    return {tallyFirstLine(kind, source)};
}

bool ConnectionTally::recordWithoutCommand(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    startIntervalIfIdle();
    Counts& counts = countsFor(source);
    if (!interval_.condensed && &counts != &interval_.others &&
        counts.recordedWithoutCommand < kRecordedWithoutCommandPerSource &&
        interval_.recordedWithoutCommand < kRecordedWithoutCommandInAll) {
        ++counts.recordedWithoutCommand;
        ++interval_.recordedWithoutCommand;
        interval_.records += 2;  // its Recv Start and its end
        return true;
    }
    ++counts.counted[index(TallyKind::WithoutCommand)];
    interval_.counted = true;
    return false;
}

namespace {

long long total(const long long (&counted)[kTallyKinds]) {
    long long sum = 0;
    for (const long long count : counted) sum += count;
    return sum;
}

}  // namespace

std::vector<std::string> ConnectionTally::due(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interval_.open) return {};
    const std::uint32_t now = clock_();
    const std::uint32_t elapsed = now - interval_.start;
    if (!all && elapsed < kTallyIntervalMs) return {};

    // Everything of the interval goes into one line: the counts of each kind over all
    // addresses, and the addresses with the most.
    long long counted[kTallyKinds] = {};
    std::vector<std::pair<long long, std::string>> busiest;
    for (const auto& [source, counts] : interval_.named) {
        for (int kind = 0; kind < kTallyKinds; ++kind) counted[kind] += counts.counted[kind];
        if (total(counts.counted) > 0) busiest.emplace_back(total(counts.counted), source);
    }
    for (int kind = 0; kind < kTallyKinds; ++kind) counted[kind] += interval_.others.counted[kind];
    const long long others = total(interval_.others.counted);
    const std::size_t addresses =
        busiest.size() + (others > 0 ? interval_.othersSeen.size() : 0);
    const long long failures = interval_.listener.counted[index(TallyKind::AcceptFailed)];

    std::vector<std::string> lines;
    const std::string parts = countedParts(counted);
    const std::string period = "In the last " + std::to_string((elapsed + 999) / 1000) + " s, ";
    std::string text;
    if (!parts.empty()) {
        std::string from;
        if (busiest.size() == 1 && others == 0) {
            from = busiest.front().second;
        } else {
            from = (interval_.othersBeyondBound && others > 0 ? "more than " : "") +
                   std::to_string(addresses) + " addresses";
        }
        text = period + "more connections from " + from + ": " + parts;
        if (busiest.size() > 1 || (!busiest.empty() && others > 0)) {
            std::stable_sort(busiest.begin(), busiest.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            std::string most;
            for (std::size_t i = 0; i < busiest.size() && i < kTallySourcesInSummary; ++i) {
                most += (i == 0 ? "" : ", ") + busiest[i].second + " (" +
                        std::to_string(busiest[i].first) + ")";
            }
            text += "; most from " + most;
        }
    }
    if (failures > 0) {
        const std::string listener =
            "the listener could not accept a connection " + std::to_string(failures) +
            " more times";
        text = text.empty() ? period + listener : text + "; " + listener;
    }
    if (!text.empty()) lines.push_back(text);

    // A flood goes on when this interval left something out of the log, or wrote more than a
    // trickle; the next interval, if it begins within an interval, is then only summed up.
    floodGoesOn_ = interval_.counted || interval_.records > kRecordsOfATrickle;
    lastEnd_ = now;
    interval_ = Interval();
    return lines;
}

// A tally line is a warning line and nothing more: where lines are also events, it is a warning
// event with the line as its text. It is not a CMD Error event, whose text reports a command
// from an address: that would repeat every line in the log and count refusals and summaries
// among the failed commands.
void ConnectionTally::write(EventReporter& events, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        events.warningLine(line);
    }
}

}  // namespace vostrel
