// The record of connections that end without being served in full: refused at accept, ended to
// make room, dropped for want of a thread, and connections that bring no command once their
// source has used its share of the log. Each kind is written once per source and interval as it
// happens and summed up in one line when the interval ends. While a flood goes on, every
// interval after its first is only summed up, so that no flood from the network can roll the
// event log over and push the real events out of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/event_reporting.h"

namespace vostrel {

// The length of one interval of the tally.
constexpr std::uint32_t kTallyIntervalMs = 60000;
// Sources named one by one in an interval; the others are summed up together.
constexpr int kTallySourcesNamed = 16;
// Connections without a command recorded in full per interval: from one source, and in all.
constexpr int kRecordedWithoutCommandPerSource = 20;
constexpr int kRecordedWithoutCommandInAll = 50;
// Addresses named in an interval's summary, those with the most connections first.
constexpr std::size_t kTallySourcesInSummary = 5;
// Lines (and events) an interval may write and still count as a trickle rather than a flood.
constexpr int kRecordsOfATrickle = 10;

enum class TallyKind {
    NotAllowed,      // refused at accept: not among ALLOWED_SENDERS=
    SourceBusy,      // refused at accept: the source holds its connections in progress
    Full,            // closed unread: silent while it waited for a place
    Evicted,         // ended unread: silent for the grace while a text waited for its place
    NoThread,        // closed unanswered: no thread could be started
    WithoutCommand,  // served, but left out of the log: no command, and the source's share used
    AcceptFailed,    // the listener could not accept (no descriptor or memory left)
};

class ConnectionTally {
public:
    // clock gives milliseconds on a wrapping counter (the host's tick count).
    explicit ConnectionTally(std::function<std::uint32_t()> clock);
    ~ConnectionTally();

    // Counts one connection of a kind from source (empty for AcceptFailed). Returns the lines
    // to write now: the first of its kind from that source in the interval; else none.
    std::vector<std::string> note(TallyKind kind, const std::string& source);

    // Whether a connection from source that brought no command is written to the log in full;
    // when not, it is counted as WithoutCommand.
    bool recordWithoutCommand(const std::string& source);

    // The summary of an interval that has ended (of the current one when `all`): at most one
    // line. The next connection counted starts a new interval, which is only summed up while
    // the flood goes on: when this one left something out of the log or wrote more than
    // kRecordsOfATrickle lines, and the next begins within kTallyIntervalMs.
    std::vector<std::string> due(bool all = false);

    // Writes lines through the reporter.
    static void write(EventReporter& events, const std::vector<std::string>& lines);

private:
    // What is counted of one source, and everything counted in one interval (in the .cpp, with
    // the kinds' table that sizes them).
    struct Counts;
    struct Interval;
    Counts& countsFor(const std::string& source);
    void startIntervalIfIdle();
    // The summary line of the interval, elapsed milliseconds after it began; empty when
    // nothing was counted beyond the lines written at once.
    static std::string summaryLine(const Interval& interval, std::uint32_t elapsed);

    std::function<std::uint32_t()> clock_;
    std::mutex mutex_;
    std::unique_ptr<Interval> interval_;  // a new interval starts from nothing
    bool floodGoesOn_ = false;            // the last interval was a flood
    std::uint32_t lastEnd_ = 0;
};

// The line written at once for the first connection of the kind from source in an interval;
// empty for WithoutCommand, which is only summed up.
std::string tallyFirstLine(TallyKind kind, const std::string& source);

}  // namespace vostrel
