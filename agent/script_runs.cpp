#include "agent/script_runs.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace vostrel {

std::string describeRunTime(std::uint32_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lu.%03lu s", static_cast<unsigned long>(milliseconds / 1000),
                  static_cast<unsigned long>(milliseconds % 1000));
    return text;
}

std::string describeProcessEnd(const platform::ProcessEnd& end) {
    if (!end.known) return "exit code unknown";
    const auto code = static_cast<std::uint32_t>(end.exitCode);
    std::string text = "exit code ";
    // A Windows process that the system ended carries a status code such as 0xC000013A, which
    // reads better in hexadecimal, as the system's documentation writes it.
    if (code > 0xFFFFu) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
        text += hex;
    } else {
        text += std::to_string(code);
    }
    if (end.bySignal) text += ", ended by signal " + std::to_string(end.exitCode - 128);
    return text;
}

ScriptRuns::ScriptRuns(EventReporter& events, std::function<std::uint32_t()> tick,
                       std::function<std::string()> localTime, Notice notice)
    : events_(events),
      tick_(std::move(tick)),
      localTime_(std::move(localTime)),
      notice_(std::move(notice)) {}

std::uint64_t ScriptRuns::started(platform::ScriptKind kind) {
    const std::uint32_t now = tick_();
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        run = nextRun_++;
        running_[run] = Run{kind, now};
    }
    if (notice_) {
        notice_(std::string(platform::scriptFileName(kind)) + " running since " +
                (localTime_ ? localTime_() : std::string()));
    }
    return run;
}

ScriptOutcome ScriptRuns::ended(std::uint64_t run, const platform::ProcessEnd& end, bool record) {
    const std::uint32_t now = tick_();
    platform::ScriptKind kind = platform::ScriptKind::Shutdown;
    ScriptOutcome outcome;
    outcome.end = end;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = running_.find(run);
        if (found != running_.end()) {
            kind = found->second.kind;
            // Recorded as running at the stop, and its end can no longer be told (the stop
            // ended what would have reported it): an "exit code unknown" would say nothing more.
            if (found->second.reportedAtStop && !end.known) record = false;
            // Modulo 2^32, so that a wrap of the counter during the run costs nothing.
            outcome.runTimeMs = now - found->second.startTick;
            running_.erase(found);
        }
    }
    const std::string how =
        describeProcessEnd(end) + ", run time " + describeRunTime(outcome.runTimeMs);
    outcome.text = std::string(platform::scriptFileName(kind)) + ", " + how;
    if (record) {
        events_.report(
            outcome.succeeded() ? EventCode::ScriptEnded : EventCode::ScriptEndedWithError,
            outcome.text);
    }
    if (notice_) notice_(std::string(platform::scriptFileName(kind)) + " ended: " + how);
    return outcome;
}

std::uint32_t ScriptRuns::runTime(std::uint64_t run) const {
    const std::uint32_t now = tick_();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = running_.find(run);
    return found == running_.end() ? 0 : now - found->second.startTick;
}

void ScriptRuns::recordStillRunning() {
    const std::uint32_t now = tick_();
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : running_) {
            Run& run = entry.second;
            if (run.reportedAtStop) continue;
            run.reportedAtStop = true;
            texts.push_back(std::string(platform::scriptFileName(run.kind)) + ", running for " +
                            describeRunTime(now - run.startTick));
        }
    }
    // Written outside the lock: an event may take its time, and a script's end may come meanwhile.
    for (const std::string& text : texts) events_.report(EventCode::ScriptStillRunning, text);
}

}  // namespace vostrel
