// The administrator's scripts that the agent has started, and how each ended: its exit code and
// run time go to the event log (a warning when the code is not 0) and to the status line, and a
// script still running when the agent stops is recorded as such at the stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "agent/event_reporting.h"
#include "platform/process.h"

namespace vostrel {

// A run time in seconds with milliseconds, as the events show it ("1.004 s").
std::string describeRunTime(std::uint32_t milliseconds);

// How a process ended, as the events show it: "exit code 3", "exit code 143, ended by signal
// 15", or "exit code unknown" when the host could not tell.
std::string describeProcessEnd(const platform::ProcessEnd& end);

// How one run of a script ended.
struct ScriptOutcome {
    platform::ProcessEnd end;
    std::uint32_t runTimeMs = 0;
    // The script's file name, how it ended and its run time, as the event's insertion text
    // ("doshutdown.sh, exit code 3, run time 1.004 s").
    std::string text;
    // True when the script ended with exit code 0.
    bool succeeded() const { return end.known && !end.bySignal && end.exitCode == 0; }
};

class ScriptRuns {
  public:
    // Told the status phrase of every start and end ("doshutdown.sh running since
    // 2026-12-17 09:30:12", "doshutdown.sh ended: exit code 0, run time 1.004 s").
    using Notice = std::function<void(const std::string& phrase)>;

    // tick is the host's millisecond counter, localTime the local time as text; both are
    // replaced in tests. notice may be empty.
    ScriptRuns(EventReporter& events, std::function<std::uint32_t()> tick,
               std::function<std::string()> localTime, Notice notice = {});

    // A script of that kind has just been started. Returns the number of its run.
    std::uint64_t started(platform::ScriptKind kind);

    // The run has been seen to end as `end` says. Records its end as an event unless record is
    // false (a drill that the flood's share of the log leaves out), and always on the status
    // line. Returns how it ended.
    ScriptOutcome ended(std::uint64_t run, const platform::ProcessEnd& end, bool record = true);

    // Milliseconds since the run started; 0 for a run that is not running.
    std::uint32_t runTime(std::uint64_t run) const;

    // Records every run that is still going on, once: called by the stop sequence.
    void recordStillRunning();

  private:
    struct Run {
        platform::ScriptKind kind;
        std::uint32_t startTick;
        bool reportedAtStop = false;
    };

    EventReporter& events_;
    const std::function<std::uint32_t()> tick_;
    const std::function<std::string()> localTime_;
    const Notice notice_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Run> running_;
    std::uint64_t nextRun_ = 1;
};

}  // namespace vostrel
