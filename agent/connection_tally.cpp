#include "agent/connection_tally.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "agent/allowed_senders.h"
#include "agent/connection_admission.h"
#include "agent/connection_handler.h"

namespace vostrel {

namespace {

// Addresses remembered under "other addresses" in one interval; past it they are only counted.
constexpr std::size_t kOtherAddressesKept = 4096;

std::string sourceBusyLine(const std::string& source) {
    return "Connection from " + source + " closed unread: the address already has " +
           std::to_string(kConnectionsPerSource) + " connections in progress";
}

std::string fullLine(const std::string& source) {
    return "Connection from " + source +
           " closed unread: it sent nothing while it waited for a place, within its " +
           std::to_string(kCommandReceiveTimeoutMs / 1000) +
           " s or until the queue of waiting connections was full";
}

std::string evictedLine(const std::string& source) {
    return "Idle connection from " + source + " closed unread to make room: it had sent "
           "nothing for " + std::to_string(kSilenceGraceMs) + " ms while a text waited for a place";
}

std::string noThreadLine(const std::string& source) {
    return "Connection from " + source + " closed unanswered: no thread could be started";
}

std::string acceptFailedLine(const std::string&) {
    return "A connection could not be accepted (no descriptor or memory left); it waits in the "
           "listen queue";
}

// The summary's words that follow a count of the kind.
std::string notAllowedWords() { return " refused (not among ALLOWED_SENDERS=)"; }

std::string sourceBusyWords() {
    return " closed unread (" + std::to_string(kConnectionsPerSource) +
           " connections in progress from the address)";
}

std::string fullWords() { return " closed unread (silent while waiting for a place)"; }

std::string evictedWords() {
    return " closed unread to make room (silent for " + std::to_string(kSilenceGraceMs) + " ms)";
}

std::string noThreadWords() { return " closed unanswered (no thread)"; }

std::string withoutCommandWords() { return " without a command (left out of the log)"; }

// One row per kind, in the order of TallyKind: the line written for the first of the kind from
// a source in an interval (none: the kind is only summed up), and the words after its count in
// an interval's summary (none: it is summed up on a part of its own).
struct TallyKindRow {
    TallyKind kind;
    std::string (*firstLine)(const std::string& source);
    std::string (*countedWords)();
};

constexpr TallyKindRow kTallyKindRows[] = {
    {TallyKind::NotAllowed, refusedSenderLine, notAllowedWords},
    {TallyKind::SourceBusy, sourceBusyLine, sourceBusyWords},
    {TallyKind::Full, fullLine, fullWords},
    {TallyKind::Evicted, evictedLine, evictedWords},
    {TallyKind::NoThread, noThreadLine, noThreadWords},
    {TallyKind::WithoutCommand, nullptr, withoutCommandWords},
    {TallyKind::AcceptFailed, acceptFailedLine, nullptr},
};

constexpr std::size_t kTallyKinds = std::size(kTallyKindRows);

constexpr bool rowsInOrder() {
    for (std::size_t i = 0; i < kTallyKinds; ++i) {
        if (static_cast<std::size_t>(kTallyKindRows[i].kind) != i) return false;
    }
    return static_cast<std::size_t>(TallyKind::AcceptFailed) + 1 == kTallyKinds;
}
static_assert(rowsInOrder(), "one row per TallyKind, in its order");

std::size_t index(TallyKind kind) { return static_cast<std::size_t>(kind); }

using KindCounts = std::array<long long, kTallyKinds>;

std::string countedParts(const KindCounts& counted) {
    std::string parts;
    for (std::size_t kind = 0; kind < kTallyKinds; ++kind) {
        if (counted[kind] == 0 || kTallyKindRows[kind].countedWords == nullptr) continue;
        if (!parts.empty()) parts += ", ";
        parts += std::to_string(counted[kind]) + kTallyKindRows[kind].countedWords();
    }
    return parts;
}

long long total(const KindCounts& counted) {
    long long sum = 0;
    for (const long long count : counted) sum += count;
    return sum;
}

}  // namespace

struct ConnectionTally::Counts {
    KindCounts counted = {};  // beyond the line written at once
    std::array<bool, kTallyKinds> written = {};
    int recordedWithoutCommand = 0;
};

// Everything counted since the interval began.
struct ConnectionTally::Interval {
    bool open = false;  // an interval runs since start
    std::uint32_t start = 0;
    bool condensed = false;  // the flood goes on: nothing is written until the summary
    bool counted = false;    // something was left out of the log
    int records = 0;         // lines written, events included
    std::map<std::string, Counts> named;
    Counts others;
    std::set<std::string> othersSeen;  // the addresses summed up under others, up to a bound
    bool othersBeyondBound = false;
    Counts listener;  // the accepts that failed
    int recordedWithoutCommand = 0;
};

std::string tallyFirstLine(TallyKind kind, const std::string& source) {
    const TallyKindRow& row = kTallyKindRows[index(kind)];
    return row.firstLine != nullptr ? row.firstLine(source) : std::string();
}

ConnectionTally::ConnectionTally(std::function<std::uint32_t()> clock)
    : clock_(std::move(clock)), interval_(std::make_unique<Interval>()) {}

ConnectionTally::~ConnectionTally() = default;

void ConnectionTally::startIntervalIfIdle() {
    if (interval_->open) return;
    interval_->open = true;
    interval_->start = clock_();
    interval_->condensed = floodGoesOn_ && interval_->start - lastEnd_ < kTallyIntervalMs;
}

ConnectionTally::Counts& ConnectionTally::countsFor(const std::string& source) {
    const auto named = interval_->named.find(source);
    if (named != interval_->named.end()) return named->second;
    if (static_cast<int>(interval_->named.size()) < kTallySourcesNamed) {
        return interval_->named[source];
    }
    if (interval_->othersSeen.size() < kOtherAddressesKept) {
        interval_->othersSeen.insert(source);
    } else if (interval_->othersSeen.count(source) == 0) {
        interval_->othersBeyondBound = true;
    }
    return interval_->others;
}

std::vector<std::string> ConnectionTally::note(TallyKind kind, const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    startIntervalIfIdle();
    const bool ofListener = kind == TallyKind::AcceptFailed;
    Counts& counts = ofListener ? interval_->listener : countsFor(source);
    const bool named = ofListener || &counts != &interval_->others;
    // A kind without a line of its own (WithoutCommand) is only counted.
    if (interval_->condensed || !named || counts.written[index(kind)] ||
        kTallyKindRows[index(kind)].firstLine == nullptr) {
        ++counts.counted[index(kind)];
        interval_->counted = true;
        return {};
    }
    counts.written[index(kind)] = true;
    ++interval_->records;
    return {tallyFirstLine(kind, source)};
}

bool ConnectionTally::recordWithoutCommand(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    startIntervalIfIdle();
    Counts& counts = countsFor(source);
    if (!interval_->condensed && &counts != &interval_->others &&
        counts.recordedWithoutCommand < kRecordedWithoutCommandPerSource &&
        interval_->recordedWithoutCommand < kRecordedWithoutCommandInAll) {
        ++counts.recordedWithoutCommand;
        ++interval_->recordedWithoutCommand;
        interval_->records += 2;  // its Recv Start and its end
        return true;
    }
    ++counts.counted[index(TallyKind::WithoutCommand)];
    interval_->counted = true;
    return false;
}

namespace {

// The addresses with the most connections, most first and at most kTallySourcesInSummary of
// them: "127.0.0.5 (40), 127.0.0.6 (3)".
std::string busiestSources(std::vector<std::pair<long long, std::string>> busiest) {
    std::stable_sort(busiest.begin(), busiest.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string most;
    for (std::size_t i = 0; i < busiest.size() && i < kTallySourcesInSummary; ++i) {
        most += (i == 0 ? "" : ", ") + busiest[i].second + " (" +
                std::to_string(busiest[i].first) + ")";
    }
    return most;
}

}  // namespace

std::string ConnectionTally::summaryLine(const Interval& interval, std::uint32_t elapsed) {
    // Everything of the interval goes into one line: the counts of each kind over all
    // addresses, and the addresses with the most.
    KindCounts counted = {};
    std::vector<std::pair<long long, std::string>> busiest;
    for (const auto& [source, counts] : interval.named) {
        for (std::size_t kind = 0; kind < kTallyKinds; ++kind) {
            counted[kind] += counts.counted[kind];
        }
        if (total(counts.counted) > 0) busiest.emplace_back(total(counts.counted), source);
    }
    for (std::size_t kind = 0; kind < kTallyKinds; ++kind) {
        counted[kind] += interval.others.counted[kind];
    }
    const long long others = total(interval.others.counted);
    const std::size_t addresses = busiest.size() + (others > 0 ? interval.othersSeen.size() : 0);
    const long long failures = interval.listener.counted[index(TallyKind::AcceptFailed)];

    const std::string parts = countedParts(counted);
    const std::string period = "In the last " + std::to_string((elapsed + 999) / 1000) + " s, ";
    std::string text;
    if (!parts.empty()) {
        std::string from;
        if (busiest.size() == 1 && others == 0) {
            from = busiest.front().second;
        } else {
            from = (interval.othersBeyondBound && others > 0 ? "more than " : "") +
                   std::to_string(addresses) + " addresses";
        }
        text = period + "more connections from " + from + ": " + parts;
        if (busiest.size() > 1 || (!busiest.empty() && others > 0)) {
            text += "; most from " + busiestSources(std::move(busiest));
        }
    }
    if (failures > 0) {
        const std::string listener =
            "the listener could not accept a connection " + std::to_string(failures) +
            " more times";
        text = text.empty() ? period + listener : text + "; " + listener;
    }
    return text;
}

std::vector<std::string> ConnectionTally::due(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interval_->open) return {};
    const std::uint32_t now = clock_();
    const std::uint32_t elapsed = now - interval_->start;
    if (!all && elapsed < kTallyIntervalMs) return {};
    const std::string text = summaryLine(*interval_, elapsed);

    // A flood goes on when this interval left something out of the log, or wrote more than a
    // trickle; the next interval, if it begins within an interval, is then only summed up.
    floodGoesOn_ = interval_->counted || interval_->records > kRecordsOfATrickle;
    lastEnd_ = now;
    *interval_ = Interval();
    if (text.empty()) return {};
    return {text};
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
