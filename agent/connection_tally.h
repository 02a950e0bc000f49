// The record of connections that end without being served in full: refused at accept, ended to
// make room, dropped for want of a thread, and connections that bring no command once their
// source has used its share of the log. Each kind is written once per source and interval as it
// happens and summed up when the interval ends, so that no flood from the network can roll the
// event log over and push the real events out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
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

enum class TallyKind {
    NotAllowed,      // refused at accept: not among ALLOWED_SENDERS=
    SourceBusy,      // refused at accept: the source holds its connections in progress
    Full,            // refused at accept: every place is taken
    Evicted,         // ended unread to make room for another connection
    NoThread,        // closed unanswered: no thread could be started
    WithoutCommand,  // served, but left out of the log: no command, and the source's share used
    AcceptFailed,    // the listener could not accept (no descriptor or memory left)
};
constexpr int kTallyKinds = 7;

// One line of the tally, written as a warning line (see ConnectionTally::write). eventInsertion
// is what the line is about in short (the address and what was counted); write() does not
// record it.
struct TallyLine {
    std::string text;
    std::string eventInsertion;
};

class ConnectionTally {
public:
    // clock gives milliseconds on a wrapping counter (the host's tick count).
    explicit ConnectionTally(std::function<std::uint32_t()> clock);

    // Counts one connection of a kind from source (empty for AcceptFailed). Returns the line to
    // write now: the first of its kind from that source in the interval; else nothing (empty).
    std::vector<TallyLine> note(TallyKind kind, const std::string& source);

    // Whether a connection from source that brought no command is written to the log in full;
    // when not, it is counted as WithoutCommand.
    bool recordWithoutCommand(const std::string& source);

    // The summaries of an interval that has ended (every one when `all`), which also starts a
    // new interval. Empty when none is due.
    std::vector<TallyLine> due(bool all = false);

    // Writes lines through the reporter.
    static void write(EventReporter& events, const std::vector<TallyLine>& lines);

private:
    struct Counts {
        long long counted[kTallyKinds] = {};  // beyond the line written at once
        bool written[kTallyKinds] = {};
        int recordedWithoutCommand = 0;
    };
    // Everything counted since the interval began; a new interval starts from nothing.
    struct Interval {
        bool open = false;  // an interval runs since start
        std::uint32_t start = 0;
        std::map<std::string, Counts> named;
        Counts others;
        std::set<std::string> othersSeen;  // the addresses summed up under others, up to a bound
        bool othersBeyondBound = false;
        Counts listener;  // the accepts that failed
        int recordedWithoutCommand = 0;
    };
    Counts& countsFor(const std::string& source);
    void startIntervalIfIdle();

    std::function<std::uint32_t()> clock_;
    std::mutex mutex_;
    Interval interval_;
};

// The texts, for the tests.
std::string tallyFirstLine(TallyKind kind, const std::string& source);

}  // namespace vostrel
