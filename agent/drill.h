// The drill: a request that walks everything a shutdown command would go through, without
// shutting anything down, and answers with a short report. It tells whether the sender is
// admitted, the settings in force with what the configuration check finds, what a command from
// each card would get now in redundant mode (with a real query of the partner card, on a copy
// of the arbitration's state), whether the shutdown script is there and could be started, and
// how the administrator's drill script ran. It never starts the shutdown script.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_files.h"
#include "agent/agent_settings.h"
#include "agent/config_check.h"
#include "agent/drill_findings.h"
#include "agent/redundancy.h"
#include "agent/script_runs.h"
#include "codec/protocol.h"
#include "platform/file_info.h"
#include "platform/process.h"

namespace vostrel {

// How long a drill waits for the drill script. A script still running then goes on; the drill
// reports it as a failed step, its end is recorded when it comes, and no other drill runs
// until then.
constexpr int kDrillScriptLimitMs = 60000;

// The most a report holds, its zero byte not counted; a longer one is cut at a line's end.
constexpr std::size_t kDrillReportLimit = 4000;
// The most characters of one report line.
constexpr std::size_t kDrillLineLimit = 400;
// The most configuration findings a report lists; "-check" lists them all.
constexpr std::size_t kDrillFindingLimit = 12;

// The drill request and the verdicts that begin a report are the protocol's (codec/protocol.h).
// The first line of a failed drill names its first failed step after this text.
constexpr const char* kDrillFirstFailedStep = "first failed step: ";

// True when the received text (of retainedLength characters) is the drill request.
bool isDrillRequest(const char* text, int retainedLength);

// The steps of a drill, in the order they are walked.
enum class DrillStep { Sender, Settings, RedundantMode, ShutdownScript, DrillScript };

// The step's name as reports give it ("sender", "settings", "redundant mode", "shutdown
// script", "drill script").
const char* drillStepName(DrillStep step);

struct DrillLine {
    CheckLevel level;
    std::string text;
};

// One step and what it found. A step worked unless a line of it is a problem.
struct DrillStepReport {
    DrillStep step;
    std::vector<DrillLine> lines;

    void add(CheckLevel level, const std::string& text) { lines.push_back({level, text}); }
    bool worked() const;
};

// The report's text: the verdict line, then one line per finding, "[step] level: text", each at
// most kDrillLineLimit characters and all of them at most kDrillReportLimit.
std::string renderDrillReport(const std::vector<DrillStepReport>& steps, const std::string& peer);

// What a drill needs from outside; tests replace each part. Everything must outlive the drill.
struct DrillEnvironment {
    const AgentSettings* settings = nullptr;
    AgentFiles files;
    platform::ProcessLauncher* launcher = nullptr;
    ScriptRuns* scripts = nullptr;
    // Consulted in redundant mode; null: the cards' step says it cannot tell.
    CommandArbiter* redundancy = nullptr;
    // The configuration check's findings (drillConfigurationFindings over the host's files);
    // empty: the settings step says that nothing was checked.
    std::function<std::vector<DrillFinding>()> configurationFindings;
    std::function<std::string(const std::string&)> scriptStartProblem;
    std::function<platform::FileFacts(const std::string&)> inspectFile;
    // The millisecond tick count, for how long a running drill has run.
    std::function<std::uint32_t()> tick;
    int scriptLimitMs = kDrillScriptLimitMs;
    // Runs the drill's work on a thread with a full stack and waits for it: connection threads
    // have small stacks, and the configuration check was written for the main thread. Empty:
    // the work runs on the calling thread.
    std::function<bool(std::function<void()>)> runOnFullStack;
};

// One drill's result. While it lives, no other drill runs; a drill script that still runs is
// waited for by finish().
class DrillRun {
  public:
    DrillRun() = default;
    DrillRun(DrillRun&&) = default;
    DrillRun& operator=(DrillRun&&) = default;
    ~DrillRun() = default;

    bool worked = false;
    // The reply text, without its zero byte.
    std::string report;

    // Waits without a limit for a drill script that was still running when the drill stopped
    // waiting, records its end, and lets the next drill run.
    void finish();

  private:
    friend class Drill;
    std::unique_ptr<platform::ChildProcess> script_;
    std::uint64_t scriptRun_ = 0;
    bool recordScriptEnd_ = true;
    ScriptRuns* scripts_ = nullptr;
    std::shared_ptr<void> hold_;
};

class Drill {
  public:
    explicit Drill(DrillEnvironment environment);

    // Walks the steps for a request from peer. recordScriptEnd false leaves the drill script's
    // end out of the event log (a drill past the flood's share of the log). A drill that comes
    // while another runs is not walked: its report says so.
    DrillRun run(const std::string& peer, bool recordScriptEnd = true);

  private:
    void walk(const std::string& peer, bool recordScriptEnd, DrillRun& run);
    DrillStepReport senderStep(const std::string& peer) const;
    DrillStepReport settingsStep() const;
    DrillStepReport redundantModeStep() const;
    DrillStepReport shutdownScriptStep() const;
    DrillStepReport drillScriptStep(bool recordScriptEnd, DrillRun& run) const;

    DrillEnvironment environment_;
    std::atomic<bool> busy_{false};
    std::atomic<std::uint32_t> busySince_{0};
};

}  // namespace vostrel
