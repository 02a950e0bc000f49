/*
 * Rehearses what a shutdown command would meet, without running the shutdown script, and turns the
 * result into one text report with the verdict first. Drill::run admits one drill at a time
 * through busy_, then walk collects five step reports in a fixed order and renderDrillReport
 * writes them out. A step fails by holding a line of level Problem; the later steps are still
 * walked. The DrillRun handed back keeps busy_ claimed and may carry a drill script that outlasted
 * its limit, so the caller sends the report first and then calls finish(), which waits for that
 * script and lets the next drill in.
 */
#include "agent/drill.h"

#include <cstring>
#include <utility>

#include "agent/allowed_senders.h"
#include "agent/config_loader.h"
#include "agent/output_source_query.h"

namespace vostrel {

namespace {

// The settings in force are shown a few keys a line.
constexpr std::size_t kSettingsLineWidth = 100;

// Info yields an empty word, on which renderDrillReport leaves out the colon as well. Problem
// leaves the switch for the shared return, so a value outside the enumeration also reads as a
// problem.
const char* levelWord(CheckLevel level) {
    switch (level) {
        case CheckLevel::Info:
            return "";
        case CheckLevel::Ok:
            return "ok";
        case CheckLevel::Note:
            return "note";
        case CheckLevel::Warning:
            return "warning";
        case CheckLevel::Problem:
            break;
    }
    return "PROBLEM";
}

// An event's name as the log shows it, without the product word and what follows the name:
// "UPS1 CMD OK", "ALREDY CMD".
std::string verdictName(EventCode verdict) {
    // compare stops at the end of a shorter text, so an event without the prefix passes through
    // unchanged. The search for " (" comes after the erase and takes the first match; without one
    // the whole remaining text is the name.
    std::string text = eventWithText(verdict).messageText;
    const std::string product = "Vostrel ";
    if (text.compare(0, product.size(), product) == 0) text.erase(0, product.size());
    const std::size_t end = text.find(" (");
    return end == std::string::npos ? text : text.substr(0, end);
}

// Every value but Card::One reads as card 2, Card::None included, so a caller must rule None out
// first, as senderStep does.
const char* cardName(Card card) {
    return card == Card::One ? "card 1" : "card 2";
}

// The "=" is part of the returned text, so a message can append the configured value directly
// behind it. Card::None would give the second key here too.
const char* cardKey(Card card) {
    return card == Card::One ? "REDUNDANT_UPS1=" : "REDUNDANT_UPS2=";
}

// The card's address as written in the configuration.
const char* writtenAddress(const AgentSettings& settings, Card card) {
    // This is the raw spelling, needed to quote a value that is no IPv4 address; it goes through
    // shown() before it enters the report.
    return card == Card::One ? settings.ups1Address : settings.ups2Address;
}

// Text that came from a file, made safe for one line of the report.
std::string shown(const std::string& text) {
    return printableConfigurationText(text);
}

// What a command from the card would get, in words, from the forecast.
DrillLine describeForecast(const AgentSettings& settings, Card card,
                           const RedundantForecast& forecast) {
    const std::string head = std::string(cardName(card)) + " (" + cardAddress(settings, card) +
                             "): a command now would be ";
    // The partner's answer is put into words once, ahead of the switch, because the held,
    // restored, dropped and carried-out verdicts all end with it. Only the refusal leaves it out.
    const std::string partner = std::string(cardName(forecast.partner)) + " (" +
                                cardAddress(settings, forecast.partner) + ") answered " +
                                resultInWords(forecast.partnerAnswer, settings.snmpGetTimeout) +
                                (forecast.budgetSpent ? " (the drill's query time ran out)" : "");
    const std::string name = verdictName(forecast.verdict);
    const std::string elapsed = describeRunTime(forecast.elapsedMs);
    switch (forecast.verdict) {
        case EventCode::Ups1Held:
        case EventCode::Ups2Held:
            // Without a judgement the partner's answer did not decide: the card's earlier command
            // is still held, and elapsedMs is the age of that command. With a judgement, the line
            // below gives the partner's feeding UPS as the reason.
            if (!forecast.judgementAsked) {
                return {CheckLevel::Ok, head + "held (" + name + "): its earlier command is held " +
                                            "since " + elapsed + " ago; " + partner};
            }
            return {CheckLevel::Ok,
                    head + "held (" + name + ") while the partner's UPS feeds: " + partner};
        case EventCode::Ups1Restored:
        case EventCode::Ups2Restored:
            return {CheckLevel::Ok, head + "held as a restoration (" + name +
                                        "): the partner's UPS is back on mains: " + partner};
        case EventCode::AlreadyCommanded:
            return {CheckLevel::Ok, head + "dropped (" + name + "): a shutdown was issued " +
                                        elapsed + " ago, within SCRIPT_DELAY_TIME=; " + partner};
        // Two routes lead here. Without a judgement, both cards have commanded within the
        // forced-shutdown time, which is the expected course and rates Ok. With one, a single
        // card's command suffices, and the line is a Warning unless the partner is feeding. A
        // Warning does not fail the step.
        case EventCode::CommandOk: {
            const std::string switchOff =
                forecast.switchCardsOff ? "; both cards would first be told to switch off" : "";
            if (!forecast.judgementAsked) {
                return {CheckLevel::Ok,
                        head + "carried out (CMD OK): the other card commanded " + elapsed +
                            " ago, within FORCRE_SHUTDOWN_TIME=" + switchOff + "; " + partner};
            }
            // The arbitration holds a command only while the partner's UPS feeds; by this
            // answer it does not, so one card's word shuts the computer down.
            return {isFeeding(forecast.partnerAnswer) ? CheckLevel::Ok : CheckLevel::Warning,
                    head +
                        "carried out (CMD OK) at once, as the partner's UPS does not feed by "
                        "its answer" +
                        switchOff + ": " + partner};
        }
        // A verdict not handled above counts as a refusal, and its Problem level fails the
        // redundant mode step and with it the whole drill.
        default:
            return {CheckLevel::Problem, head + "refused (" + name + ")"};
    }
}

// Appends the keys as "NAME=value" pairs, a few a line.
void addSettingsInForce(DrillStepReport& step, const AgentSettings& settings) {
    std::string line = "in force:";
    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
        const ConfigKeyRow& row = configKeyRow(static_cast<ConfigKey>(index));
        const std::string pair = std::string(row.name) + shown(row.show(settings));
        // The 2 stands for the ", " before the pair: a line of 80 characters takes a pair of 18
        // (exactly 100) but not one of 19. The second condition keeps a pair wider than the limit
        // on a line of its own instead of first emitting a bare "in force:".
        if (line.size() + pair.size() + 2 > kSettingsLineWidth && line != "in force:") {
            step.add(CheckLevel::Info, line);
            line = "in force:";
        }
        line += (line == "in force:" ? " " : ", ") + pair;
    }
    // The loop adds a line only when the next pair does not fit, so the last, partly filled line
    // has to be added here.
    step.add(CheckLevel::Info, line);
}

}  // namespace

bool isDrillRequest(const char* text, int retainedLength) {
    // The match is exact, unlike the shutdown command's prefix: a request with even a trailing
    // newline is none. The length is compared first, so strncmp looks only at characters that were
    // retained.
    const int length = static_cast<int>(std::strlen(kDrillRequest));
    return retainedLength == length && std::strncmp(text, kDrillRequest, length) == 0;
}

// The name serves twice in the report: as the bracketed prefix of each line and, for the first
// failed step, at the end of the verdict line.
const char* drillStepName(DrillStep step) {
    switch (step) {
        case DrillStep::Sender:
            return "sender";
        case DrillStep::Settings:
            return "settings";
        case DrillStep::RedundantMode:
            return "redundant mode";
        case DrillStep::ShutdownScript:
            return "shutdown script";
        case DrillStep::DrillScript:
            break;
    }
    return "drill script";
}

// Notes and warnings do not fail a step, and a step without lines counts as worked.
bool DrillStepReport::worked() const {
    for (const DrillLine& line : lines) {
        if (line.level == CheckLevel::Problem) return false;
    }
    return true;
}

std::string renderDrillReport(const std::vector<DrillStepReport>& steps, const std::string& peer) {
    // Only the first failed step is named in the verdict, so the order in which walk adds the
    // steps decides which failure is reported when several fail.
    const DrillStepReport* failed = nullptr;
    for (const DrillStepReport& step : steps) {
        if (!step.worked()) {
            failed = &step;
            break;
        }
    }
    // Verdict and heading are written before any size check, so cutting a long report costs detail
    // lines only.
    std::string report =
        failed == nullptr
            ? std::string(kDrillVerdictOk) + ": every step worked; nothing was shut down"
            : std::string(kDrillVerdictFailed) + ": " + kDrillFirstFailedStep +
                  drillStepName(failed->step);
    report += "\nDrill from " + peer + ": the shutdown script is not run and no card is told";
    report += "\n";
    bool cut = false;
    for (const DrillStepReport& step : steps) {
        for (const DrillLine& line : step.lines) {
            const char* word = levelWord(line.level);
            std::string text = std::string("[") + drillStepName(step.step) + "] " + word +
                               (*word != '\0' ? ": " : "") + line.text;
            // Three characters are given up for the dots, so a shortened line is exactly
            // kDrillLineLimit long; the newline comes on top of that.
            if (text.size() > kDrillLineLimit) text = text.substr(0, kDrillLineLimit - 3) + "...";
            text += "\n";
            // Once one line does not fit, cut stays set and every later line is dropped, even a
            // short one that would fit. The report is thus an unbroken beginning, without gaps in
            // the middle.
            if (cut || report.size() + text.size() > kDrillReportLimit) {
                cut = true;
                continue;
            }
            report += text;
        }
    }
    if (cut) {
        const std::string tail = "(the report is cut here; run -check for the rest)\n";
        // The notice takes 50 bytes. If fewer are left it is omitted, which keeps the report
        // within kDrillReportLimit.
        if (report.size() + tail.size() <= kDrillReportLimit) report += tail;
    }
    return report;
}

// Ends what run() left open. For a drill whose script ended in time only the hold is released; for
// one turned away as busy both members are empty and nothing happens, as on a second call.
void DrillRun::finish() {
    if (script_) {
        script_->wait();
        // The script's end has to be read and recorded before the process object is released.
        if (scripts_ != nullptr) scripts_->ended(scriptRun_, script_->end(), recordScriptEnd_);
        script_.reset();
    }
    // The hold goes last: released before the wait, it would let another drill start a second
    // script beside this one.
    hold_.reset();
}

Drill::Drill(DrillEnvironment environment) : environment_(std::move(environment)) {}

DrillRun Drill::run(const std::string& peer, bool recordScriptEnd) {
    DrillRun run;
    // Without a tick source the time is 0, which affects only the duration told to a drill that is
    // turned away.
    const std::uint32_t now = environment_.tick ? environment_.tick() : 0;
    bool idle = false;
    // Test and claim are one atomic step, so of two simultaneous requests exactly one gets
    // through. The strong form matters: a spurious failure would report a drill that does not
    // exist.
    if (!busy_.compare_exchange_strong(idle, true)) {
        // One drill at a time: a drill script may run for a minute, and drills must not pile
        // up scripts or partner queries.
        run.report = std::string(kDrillVerdictBusy) + ": another drill has been running for " +
                     describeRunTime(now - busySince_.load()) + "; try again when it has ended\n";
        // This run has no hold_, so its destruction leaves the running drill's claim on busy_
        // untouched.
        return run;
    }
    busySince_.store(now);
    // A shared_ptr calls its deleter even for a null pointer, so busy_ is cleared when the last
    // holder lets go: in finish(), or when the run is destroyed, also by an exception during the
    // walk. The deleter uses this, so the Drill must outlive its runs.
    run.hold_ = std::shared_ptr<void>(nullptr, [this](void*) { busy_.store(false); });
    bool walked = false;
    if (environment_.runOnFullStack) {
        // The function must have completed the walk when it returns true, since the lambda works
        // on this frame's variables.
        walked = environment_.runOnFullStack([&] { walk(peer, recordScriptEnd, run); });
    }
    // The fallback walks on the calling thread. It relies on false meaning that nothing was
    // walked; otherwise the partner queries and the drill script would run twice.
    if (!walked) walk(peer, recordScriptEnd, run);
    return run;
}

void Drill::walk(const std::string& peer, bool recordScriptEnd, DrillRun& run) {
    std::vector<DrillStepReport> steps;
    steps.push_back(senderStep(peer));
    steps.push_back(settingsStep());
    steps.push_back(redundantModeStep());
    steps.push_back(shutdownScriptStep());
    // The drill script comes last: it can take the longest, and it is the one step that may leave
    // something in run, the process still running.
    steps.push_back(drillScriptStep(recordScriptEnd, run));
    run.worked = true;
    // This asks the same worked() as renderDrillReport, so the flag and the verdict line agree.
    for (const DrillStepReport& step : steps) run.worked = run.worked && step.worked();
    run.report = renderDrillReport(steps, peer);
}

// Adds only Ok and Info lines, so this step cannot fail the drill.
DrillStepReport Drill::senderStep(const std::string& peer) const {
    const AgentSettings& settings = *environment_.settings;
    DrillStepReport step{DrillStep::Sender, {}};
    // A sender that the list leaves out is closed at accept and never gets here; the step says
    // which rule let this one in.
    if (settings.allowedSenders.configured == 0) {
        step.add(CheckLevel::Ok, peer +
                                     " is admitted: ALLOWED_SENDERS= is not set, so every "
                                     "address is");
    } else {
        step.add(CheckLevel::Ok, peer + " is admitted: it is among ALLOWED_SENDERS= (" +
                                     describeAllowedSenders(settings.allowedSenders) + ")");
    }
    // Which card the peer is matters only in redundant mode. The check for None also keeps
    // cardName and cardKey from calling a stranger card 2.
    if (settings.redundant != 0) {
        const Card card = identifyCard(settings, peer.c_str());
        if (card != Card::None) {
            step.add(CheckLevel::Info, peer + " is " + cardName(card) + " (" + cardKey(card) +
                                           "): its shutdown command is judged by redundant mode");
        } else {
            step.add(CheckLevel::Info, peer +
                                           " is neither card: its shutdown command would start "
                                           "the shutdown script at once");
        }
    }
    return step;
}

DrillStepReport Drill::settingsStep() const {
    DrillStepReport step{DrillStep::Settings, {}};
    addSettingsInForce(step, *environment_.settings);
    // A check that could not be made is a Note, so the step still works. The settings in force are
    // listed before this and appear either way.
    if (!environment_.configurationFindings) {
        step.add(CheckLevel::Note, "the configuration was not checked");
        return step;
    }
    const std::vector<DrillFinding> findings = environment_.configurationFindings();
    if (findings.empty()) {
        step.add(CheckLevel::Ok,
                 "the configuration check finds no problem and no warning "
                 "(its port probe aside: the agent holds the port)");
    }
    std::size_t listed = 0;
    std::size_t problemsLeftOut = 0;
    for (const DrillFinding& finding : findings) {
        // Every problem counts, also one that is not listed: the step fails with it.
        if (listed >= kDrillFindingLimit) {
            if (finding.level == CheckLevel::Problem) ++problemsLeftOut;
            continue;
        }
        step.add(finding.level, finding.text);
        ++listed;
    }
    if (findings.size() > listed) {
        // Takes the level of the worst finding left out. With two findings beyond the limit, one
        // of them a problem, the line reads "2 more findings (1 of them problems)" and fails the
        // step, even if every listed finding is harmless.
        step.add(problemsLeftOut > 0 ? CheckLevel::Problem : CheckLevel::Note,
                 std::to_string(findings.size() - listed) + " more findings (" +
                     std::to_string(problemsLeftOut) +
                     " of them problems): run -check to see them all");
    }
    return step;
}

DrillStepReport Drill::redundantModeStep() const {
    const AgentSettings& settings = *environment_.settings;
    DrillStepReport step{DrillStep::RedundantMode, {}};
    if (settings.redundant == 0) {
        step.add(CheckLevel::Info,
                 "off: a shutdown command from an admitted sender starts the "
                 "shutdown script at once");
        return step;
    }
    step.add(CheckLevel::Info,
             "on: each card's command is judged as it would be now, with a "
             "real query of the other card; the arbitration's state is not "
             "changed");
    // Each card gets one line, for the first obstacle met: key not set, no IPv4 address, sender
    // not allowed, no arbitration. The partner is queried only when none applies, and continue
    // moves on so that a fault with card 1 does not hide the result for card 2.
    for (const Card card : {Card::One, Card::Two}) {
        CardAddressSpelling spelling = CardAddressSpelling::NotSet;
        const std::string address = cardAddress(settings, card, &spelling);
        // The spelling, not the empty address, tells an unset key from an unreadable one, so each
        // gets its own message.
        if (spelling == CardAddressSpelling::NotSet) {
            step.add(CheckLevel::Problem, std::string(cardKey(card)) +
                                              " is not set: that card's commands would take the "
                                              "path of a single UPS");
            continue;
        }
        if (address.empty()) {
            step.add(CheckLevel::Problem,
                     std::string(cardKey(card)) + shown(writtenAddress(settings, card)) +
                         " is no IPv4 address: that card's commands would take the path of a "
                         "single UPS");
            continue;
        }
        if (!isAllowedSender(settings.allowedSenders, address)) {
            step.add(CheckLevel::Problem,
                     std::string(cardKey(card)) + address +
                         " is not among ALLOWED_SENDERS=: that card's commands would be refused");
            continue;
        }
        if (environment_.redundancy == nullptr) {
            step.add(CheckLevel::Problem,
                     std::string(cardName(card)) + ": the arbitration cannot be asked");
            continue;
        }
        step.lines.push_back(
            describeForecast(settings, card, environment_.redundancy->forecastCommand(card)));
    }
    return step;
}

DrillStepReport Drill::shutdownScriptStep() const {
    DrillStepReport step{DrillStep::ShutdownScript, {}};
    const std::string& path = environment_.files.script;
    // An empty string means that no obstacle to starting was found; any other text is the reason
    // and fails the step.
    const std::string problem =
        environment_.scriptStartProblem ? environment_.scriptStartProblem(path) : std::string();
    if (!problem.empty()) {
        step.add(CheckLevel::Problem, path + ": " + problem +
                                          ": a shutdown command would be answered CMD_ERROR and "
                                          "nothing would shut the computer down");
    } else {
        step.add(CheckLevel::Ok, path +
                                     " is there and could be started (the drill does not "
                                     "run it)");
    }
    if (environment_.inspectFile) {
        const platform::FileFacts facts = environment_.inspectFile(path);
        // Who else may change it is among the settings step's findings, as in the check.
        if (facts.exists && facts.rightsKnown) step.add(CheckLevel::Info, facts.rights);
    }
    return step;
}

DrillStepReport Drill::drillScriptStep(bool recordScriptEnd, DrillRun& run) const {
    DrillStepReport step{DrillStep::DrillScript, {}};
    const std::string& path = environment_.files.drillScript;
    const std::string name = platform::scriptFileName(platform::ScriptKind::Drill);
    // The start is tried whether or not this process sees the file: a privilege-separated
    // agent's helper starts it, and the network side may not reach the folder. Only a start
    // that fails asks whether the file is there at all.
    std::unique_ptr<platform::ChildProcess> script = environment_.launcher->startScript(
        platform::ScriptKind::Drill, path, environment_.files.directory);
    if (!script) {
        // Without a way to inspect files the script counts as absent, which is only a Note: having
        // no drill script does not fail the drill, while one that is seen but will not start does.
        const bool there = environment_.inspectFile && environment_.inspectFile(path).exists;
        if (there) {
            step.add(CheckLevel::Problem, path + " could not be started");
        } else {
            step.add(CheckLevel::Note, "no " + name +
                                           " beside the agent: nothing was run (a drill script "
                                           "shows what the shutdown script would reach)");
        }
        return step;
    }
    // The number given here ties the later ended() call to this start, whether that call comes
    // below or from finish().
    const std::uint64_t scriptRun = environment_.scripts->started(platform::ScriptKind::Drill);
    if (!script->waitFor(environment_.scriptLimitMs)) {
        step.add(CheckLevel::Problem,
                 path + " still runs after " +
                     describeRunTime(static_cast<std::uint32_t>(environment_.scriptLimitMs)) +
                     ": the drill no longer waits for it; it goes on, its end is recorded when "
                     "it comes, and no other drill runs until then");
        // Ownership passes to the run together with all that finish() needs to record the end. The
        // report can therefore be returned now, while the hold in the same run keeps other drills
        // out until the script is done.
        run.script_ = std::move(script);
        run.scriptRun_ = scriptRun;
        run.recordScriptEnd_ = recordScriptEnd;
        run.scripts_ = environment_.scripts;
        return step;
    }
    // The script ended within the limit, so its end is recorded here and run.script_ stays empty,
    // leaving finish() nothing to wait for.
    const ScriptOutcome outcome =
        environment_.scripts->ended(scriptRun, script->end(), recordScriptEnd);
    // Drops the script's file name and the two characters after it, since the line already begins
    // with the full path. A name of 9 characters makes the rest start at position 11. The text
    // must be at least that long, or substr throws.
    const std::string how = outcome.text.substr(name.size() + 2);
    if (outcome.succeeded()) {
        step.add(CheckLevel::Ok, path + " ran: " + how);
    } else {
        step.add(CheckLevel::Problem, path + " ran and failed: " + how);
    }
    return step;
}

}  // namespace vostrel
