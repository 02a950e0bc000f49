/*
 * Runs the drill, a rehearsal of the path a shutdown command takes, against fakes and checks its
 * report, its side effects and its verdict. The fixture fills a DrillEnvironment with callbacks
 * and pointers to its own members, so a test arranges a situation by changing a member and then
 * calls Drill::run. The steps report on the sender, the settings, the two scripts and, in
 * redundant mode, on each card; the first line of the report sums them up. DrillRun::finish does
 * what is left after the report, such as waiting for a drill script that outlasted its bound.
 * Across the tests the shutdown script must not start and no real command may reach the arbiter.
 */
#include "agent/drill.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agent/connection_handler.h"
#include "fakes/fake_agent_platform.h"
#include "fakes/output_source_results.h"

namespace vostrel {
namespace {

using platform::ScriptKind;

constexpr const char* kFolder = "/opt/vostrel/";
constexpr const char* kCard1 = "192.0.2.10";
constexpr const char* kCard2 = "192.0.2.11";

// Answers each card's forecast as the test set it, and counts them; a forecast changes nothing.
class ForecastingArbiter : public CommandArbiter {
  public:
    RedundantDecision arbitrateCommand(Card) override {
        // A real command is counted apart from a forecast, so a test can show that the drill asked
        // what would happen without making it happen.
        ++commands;
        return {};
    }
    RedundantForecast forecastCommand(Card sender) override {
        asked.push_back(sender);
        return sender == Card::One ? card1 : card2;
    }
    RedundantForecast card1;
    RedundantForecast card2;
    std::vector<Card> asked;
    int commands = 0;
};

// The elapsed time is fixed at 12345 ms, which the report prints as 12.345 s where its wording
// mentions a time. The last argument picks between two wordings of one verdict: CommandOk with
// true is explained by the partner's answer, with false by the other card's earlier command.
RedundantForecast forecast(EventCode verdict, Card partner, OutputSourceResult answer,
                           bool asked) {
    RedundantForecast f;
    f.verdict = verdict;
    f.partner = partner;
    f.partnerAnswer = answer;
    f.judgementAsked = asked;
    f.elapsedMs = 12345;
    return f;
}

// A newline at the end adds no empty last line: "a\nb\n" gives a and b. An empty report gives an
// empty list, so a caller that takes element 0 relies on the report having text.
std::vector<std::string> linesOf(const std::string& report) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < report.size()) {
        const std::size_t end = report.find('\n', start);
        lines.push_back(report.substr(start, end - start));
        // Without this break, npos + 1 would wrap round to 0 and the loop would start over at the
        // first line for ever.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Compares whole lines, so a wrong step name in front or extra words at the end fail the test,
// which a search for a part would let through.
bool hasLine(const std::string& report, const std::string& line) {
    for (const std::string& l : linesOf(report)) {
        if (l == line) return true;
    }
    return false;
}

// The members are public because the table of failing cases changes them from plain functions that
// are handed a DrillTest&; protected members could not be reached that way.
class DrillTest : public ::testing::Test {
  public:
    void SetUp() override {
        // This may run more than once in a test. It restores the settings, the existing files and
        // the environment's wiring, but leaves the findings, the log and the launcher's records as
        // they are.
        setStartValues(settings, AgentOptions{});
        existing = {files.script, files.drillScript};
        environment.settings = &settings;
        environment.files = files;
        environment.launcher = &launcher;
        environment.scripts = &runs;
        environment.redundancy = &arbiter;
        environment.configurationFindings = [this] { return findings; };
        environment.scriptStartProblem = [this](const std::string& path) {
            // An empty string means that the script could be started; other text is the reason why
            // not, and the report repeats it.
            return existing.count(path) != 0 ? std::string() : std::string("not found");
        };
        environment.inspectFile = [this](const std::string& path) {
            platform::FileFacts facts;
            facts.exists = existing.count(path) != 0;
            facts.regularFile = facts.exists;
            facts.rightsKnown = facts.exists;
            facts.rights = "mode 0700, owner root, group root";
            return facts;
        };
        // The drill and ScriptRuns read the same counter, so moving it on by 5000 makes both see
        // 5.000 s pass without a real wait.
        environment.tick = [this] { return now; };
    }

    void useRedundantMode() {
        settings.redundant = 1;
        std::strcpy(settings.ups1Address, kCard1);
        std::strcpy(settings.ups2Address, kCard2);
    }

    std::string scriptName(ScriptKind kind) { return platform::scriptFileName(kind); }

    AgentSettings settings;
    AgentFiles files = agentFilesIn(kFolder);
    std::set<std::string> existing;
    std::vector<DrillFinding> findings;
    std::uint32_t now = 1000;
    fakes::FakeLauncher launcher;
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    // Members are built in the order they are declared: the reporter needs the log and the
    // console, and the script runs need the reporter, so these lines must not change places.
    EventReporter events{log, console};
    ScriptRuns runs{events, [this] { return now; }, [] { return std::string("t"); }};
    ForecastingArbiter arbiter;
    DrillEnvironment environment;
};

TEST_F(DrillTest, PlainModeWalksEveryStepAndRunsOnlyTheDrillScript) {
    Drill drill(environment);
    DrillRun run = drill.run("127.0.0.1");
    EXPECT_TRUE(run.worked);
    const std::vector<std::string> lines = linesOf(run.report);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "DRILL OK: every step worked; nothing was shut down");
    EXPECT_TRUE(hasLine(run.report,
                        "[sender] ok: 127.0.0.1 is admitted: ALLOWED_SENDERS= is not "
                        "set, so every address is"))
        << run.report;
    EXPECT_TRUE(hasLine(run.report, "[shutdown script] ok: " + files.script +
                                        " is there and could be started (the drill does not run "
                                        "it)"))
        << run.report;
    EXPECT_TRUE(hasLine(run.report, "[drill script] ok: " + files.drillScript +
                                        " ran: exit code 0, run time 0.000 s"))
        << run.report;
    // The drill script ran once; the shutdown script never did, and no card was asked.
    EXPECT_EQ(launcher.drillScripts, std::vector<std::string>{files.drillScript});
    EXPECT_TRUE(launcher.scripts.empty());
    // The drill script is started in the agent's own folder, and the wait for it gets the drill's
    // limit, not an open end.
    EXPECT_EQ(launcher.directories, std::vector<std::string>{kFolder});
    EXPECT_EQ(launcher.drillWaitBounds, std::vector<int>{kDrillScriptLimitMs});
    EXPECT_TRUE(arbiter.asked.empty());
    // The drill script's end is recorded like the shutdown script's.
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].id, eventIdOf(EventCode::ScriptEnded));
    EXPECT_EQ(log.events[0].insertion,
              scriptName(ScriptKind::Drill) + ", exit code 0, run time 0.000 s");
    // The settings in force are listed, communities only by their length.
    std::strcpy(settings.ups1Community, "secret-community");
    // The first run is finished before the same Drill runs again, since an unfinished run can
    // leave it busy. The environment holds a pointer to the settings, so the community set just
    // above, 16 characters long, shows in the second report.
    run.finish();
    run = drill.run("127.0.0.1");
    EXPECT_NE(run.report.find("UPS1_COMMUNITY=(set, 16 characters)"), std::string::npos)
        << run.report;
    EXPECT_EQ(run.report.find("secret-community"), std::string::npos);
}

TEST_F(DrillTest, EachFailingStepIsNamedFirstInTheVerdict) {
    // Each row arranges one situation and names the step the verdict must blame. In the
    // configuration row a warning stands before the problem, yet the problem's text is looked for.
    // The last row breaks two steps, and the settings are named because they come before the
    // shutdown script.
    const struct {
        const char* name;
        void (*arrange)(DrillTest&, fakes::FakeLauncher&);
        const char* firstFailed;
        const char* line;
    } cases[] = {
        {"no shutdown script",
         [](DrillTest& t, fakes::FakeLauncher&) { t.existing.erase(t.files.script); },
         "shutdown script",
         ": not found: a shutdown command would be answered CMD_ERROR and nothing would shut the "
         "computer down"},
        {"drill script exits 3",
         [](DrillTest&, fakes::FakeLauncher& l) { l.drillScriptExitCode = 3; }, "drill script",
         " ran and failed: exit code 3, run time 0.000 s"},
        {"drill script cannot start",
         [](DrillTest&, fakes::FakeLauncher& l) { l.drillScriptExists = false; }, "drill script",
         " could not be started"},
        {"a configuration problem",
         [](DrillTest& t, fakes::FakeLauncher&) {
             t.findings = {{CheckLevel::Warning, "Key file: other users can read the keys"},
                           {CheckLevel::Problem, "Configuration file: line 2: no such key"}};
         },
         "settings", "Configuration file: line 2: no such key"},
        {"a problem and a missing shutdown script",
         [](DrillTest& t, fakes::FakeLauncher&) {
             t.findings = {{CheckLevel::Problem, "Configuration file: line 2: no such key"}};
             t.existing.erase(t.files.script);
         },
         "settings", "Configuration file: line 2: no such key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: SetUp brings back a script that an earlier row erased, but it also
        // points the environment at the fixture's launcher, so the fresh one is put in afterwards.
        // The findings need clearing by hand.
        SetUp();
        fakes::FakeLauncher fresh;
        environment.launcher = &fresh;
        findings.clear();
        c.arrange(*this, fresh);
        Drill drill(environment);
        DrillRun run = drill.run("127.0.0.1");
        run.finish();
        EXPECT_FALSE(run.worked);
        EXPECT_EQ(linesOf(run.report)[0],
                  std::string("DRILL NG: first failed step: ") + c.firstFailed);
        // Only a part of the line is looked for, since in the script rows it follows a path.
        EXPECT_NE(run.report.find(c.line), std::string::npos) << run.report;
        EXPECT_TRUE(fresh.scripts.empty()) << "the shutdown script was started";
    }
}

TEST_F(DrillTest, WithoutADrillScriptNothingRunsAndTheDrillStillWorks) {
    // Both views have to agree that the script is missing. When the file is there and only the
    // launcher fails, as in the table of failing cases, the step counts as failed; here it is a
    // mere note and the drill works.
    existing.erase(files.drillScript);
    launcher.drillScriptExists = false;
    Drill drill(environment);
    DrillRun run = drill.run("127.0.0.1");
    EXPECT_TRUE(run.worked) << run.report;
    // The start was tried (the helper of a separated agent may see what this process cannot),
    // and nothing ran.
    EXPECT_EQ(launcher.drillScripts, std::vector<std::string>{files.drillScript});
    EXPECT_EQ(launcher.waits.load(), 0);
    EXPECT_TRUE(log.events.empty());
    EXPECT_TRUE(hasLine(run.report, "[drill script] note: no " + scriptName(ScriptKind::Drill) +
                                        " beside the agent: nothing was run (a drill script "
                                        "shows what the shutdown script would reach)"))
        << run.report;
}

TEST_F(DrillTest, ADrillScriptPastItsBoundIsWaitedForAfterTheReportAndHoldsOffOtherDrills) {
    launcher.drillScriptEnds = false;
    Drill drill(environment);
    DrillRun run = drill.run("127.0.0.1");
    EXPECT_FALSE(run.worked);
    EXPECT_EQ(linesOf(run.report)[0], "DRILL NG: first failed step: drill script");
    // The test's clock has not moved, so the 60.000 s in the text is the bound itself and not a
    // measured time.
    EXPECT_NE(run.report.find(files.drillScript + " still runs after 60.000 s: the drill no longer "
                                                  "waits for it"),
              std::string::npos)
        << run.report;
    EXPECT_TRUE(log.events.empty()) << "an end recorded before the script ended";

    // A drill while the script runs is turned away at once, without a step.
    now += 5000;
    // The first run began at tick 1000 and the clock now stands at 6000, which gives the 5.000 s
    // in the answer. The first DrillRun is still unfinished, and that is what keeps the drill
    // busy.
    DrillRun second = drill.run("192.0.2.7");
    EXPECT_FALSE(second.worked);
    EXPECT_EQ(second.report,
              "DRILL BUSY: another drill has been running for 5.000 s; try again when it has "
              "ended\n");
    EXPECT_EQ(launcher.drillScripts.size(), 1u);

    // The late end is recorded once the script has ended, and drills run again.
    const int waitsBefore = launcher.waits.load();
    // The wait that is left happens here, after the report was made, and the end is logged with
    // the full run time from tick 1000 to 6000.
    run.finish();
    EXPECT_EQ(launcher.waits.load(), waitsBefore + 1);
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].insertion,
              scriptName(ScriptKind::Drill) + ", exit code 0, run time 5.000 s");
    // Without this the third drill would also outlast its bound and fail, even though it was
    // admitted.
    launcher.drillScriptEnds = true;
    DrillRun third = drill.run("127.0.0.1");
    EXPECT_TRUE(third.worked) << third.report;
}

TEST_F(DrillTest, TheDrillScriptsEndIsLeftOutOfTheLogPastTheFloodsShare) {
    Drill drill(environment);
    // The second argument decides whether the script's end goes to the event log. With false the
    // log stays empty, while the outcome still counts for the verdict; the other tests leave it
    // out and get the event.
    DrillRun run = drill.run("127.0.0.1", false);
    EXPECT_TRUE(run.worked);
    EXPECT_TRUE(log.events.empty());
}

TEST_F(DrillTest, FindingsAreListedUpToTheLimitAndEveryProblemCounts) {
    // Three warnings more than the limit leave three unlisted. Warnings do not fail the step, so
    // the line that sums them up is a note and the drill still works.
    for (std::size_t i = 0; i < kDrillFindingLimit + 3; ++i) {
        findings.push_back({CheckLevel::Warning, "warning " + std::to_string(i)});
    }
    Drill drill(environment);
    DrillRun run = drill.run("127.0.0.1");
    EXPECT_TRUE(run.worked) << run.report;
    EXPECT_TRUE(hasLine(run.report,
                        "[settings] note: 3 more findings (0 of them problems): run "
                        "-check to see them all"))
        << run.report;
    run.finish();
    // A problem past the limit still fails the step.
    findings.push_back({CheckLevel::Problem, "a problem not listed"});
    // The problem is the last finding, so four are now unlisted and one of them is a problem. The
    // verdict is taken from all findings and not from the listed ones, and the summing line turns
    // from a note into a PROBLEM.
    run = drill.run("127.0.0.1");
    EXPECT_FALSE(run.worked);
    EXPECT_EQ(run.report.find("a problem not listed"), std::string::npos);
    EXPECT_TRUE(hasLine(run.report,
                        "[settings] PROBLEM: 4 more findings (1 of them problems): "
                        "run -check to see them all"))
        << run.report;
}

TEST_F(DrillTest, RedundantModeTellsWhatEachCardsCommandWouldGet) {
    useRedundantMode();
    // Card 1 would be held because its partner answered normal, whereas card 2 would be carried
    // out because its partner stayed silent. The switchCardsOff flag adds the words about telling
    // both cards to switch off first.
    arbiter.card1 = forecast(EventCode::Ups1Held, Card::Two, fakes::source(3), true);
    arbiter.card2 = forecast(EventCode::CommandOk, Card::One, fakes::kSilent, true);
    arbiter.card2.switchCardsOff = true;
    Drill drill(environment);
    DrillRun run = drill.run(kCard1);
    // A partner that does not feed makes one card's command a shutdown: a warning, but the
    // path works as redundant mode says.
    EXPECT_TRUE(run.worked) << run.report;
    // Both cards are asked, in this order and once each, although the drill was requested from
    // card 1's address.
    EXPECT_EQ(arbiter.asked, (std::vector<Card>{Card::One, Card::Two}));
    EXPECT_EQ(arbiter.commands, 0);
    EXPECT_TRUE(hasLine(run.report,
                        "[sender] 192.0.2.10 is card 1 (REDUNDANT_UPS1=): its "
                        "shutdown command is judged by redundant mode"))
        << run.report;
    EXPECT_TRUE(hasLine(run.report,
                        "[redundant mode] ok: card 1 (192.0.2.10): a command now would be held "
                        "(UPS1 CMD OK) while the partner's UPS feeds: card 2 (192.0.2.11) "
                        "answered normal (3)"))
        << run.report;
    EXPECT_TRUE(hasLine(run.report,
                        "[redundant mode] warning: card 2 (192.0.2.11): a command now would be "
                        "carried out (CMD OK) at once, as the partner's UPS does not feed by its "
                        "answer; both cards would first be told to switch off: card 1 "
                        "(192.0.2.10) answered no answer within 5 s (-5)"))
        << run.report;
}

TEST_F(DrillTest, RedundantModeVerdictsInWords) {
    useRedundantMode();
    // In the rows with false, the words rest on the 12.345 s since an earlier event and the
    // partner's answer is merely added at the end; the row with true gives that answer as the
    // reason.
    const struct {
        RedundantForecast forecast;
        const char* text;
    } cases[] = {
        {forecast(EventCode::Ups1Held, Card::Two, fakes::source(5), false),
         "ok: card 1 (192.0.2.10): a command now would be held (UPS1 CMD OK): its earlier command "
         "is held since 12.345 s ago; card 2 (192.0.2.11) answered battery (5)"},
        {forecast(EventCode::Ups2Restored, Card::Two, fakes::source(3), true),
         "ok: card 1 (192.0.2.10): a command now would be held as a restoration (UPS2 RESTOR): "
         "the partner's UPS is back on mains: card 2 (192.0.2.11) answered normal (3)"},
        {forecast(EventCode::AlreadyCommanded, Card::Two, fakes::source(3), false),
         "ok: card 1 (192.0.2.10): a command now would be dropped (ALREDY CMD): a shutdown was "
         "issued 12.345 s ago, within SCRIPT_DELAY_TIME=; card 2 (192.0.2.11) answered normal "
         "(3)"},
        {forecast(EventCode::CommandOk, Card::Two, fakes::source(3), false),
         "ok: card 1 (192.0.2.10): a command now would be carried out (CMD OK): the other card "
         "commanded 12.345 s ago, within FORCRE_SHUTDOWN_TIME=; card 2 (192.0.2.11) answered "
         "normal (3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        arbiter.card1 = c.forecast;
        // Card 2 gets the same plain forecast in each row, so the line under test depends on card
        // 1 alone.
        arbiter.card2 = forecast(EventCode::Ups2Held, Card::One, fakes::source(3), true);
        Drill drill(environment);
        DrillRun run = drill.run("127.0.0.1");
        EXPECT_TRUE(hasLine(run.report, std::string("[redundant mode] ") + c.text)) << run.report;
    }
}

TEST_F(DrillTest, ACardThatCannotCommandFailsTheRedundantStep) {
    useRedundantMode();
    arbiter.card1 = forecast(EventCode::Ups1Held, Card::Two, fakes::source(3), true);
    // A zero first character makes the address an empty string, which counts as not set.
    settings.ups2Address[0] = '\0';
    Drill drill(environment);
    DrillRun run = drill.run("127.0.0.1");
    EXPECT_EQ(linesOf(run.report)[0], "DRILL NG: first failed step: redundant mode");
    EXPECT_TRUE(hasLine(run.report,
                        "[redundant mode] PROBLEM: REDUNDANT_UPS2= is not set: that "
                        "card's commands would take the path of a single UPS"));
    run.finish();

    std::strcpy(settings.ups2Address, kCard2);
    // The list admits the drill's own sender and card 1 but leaves out card 2, so the sender step
    // passes and the redundant step is the one to object.
    ASSERT_TRUE(parseSenderList("192.0.2.10 127.0.0.1", false, settings.allowedSenders).empty());
    run = drill.run("127.0.0.1");
    EXPECT_FALSE(run.worked);
    EXPECT_TRUE(hasLine(run.report,
                        "[redundant mode] PROBLEM: REDUNDANT_UPS2=192.0.2.11 is not "
                        "among ALLOWED_SENDERS=: that card's commands would be "
                        "refused"))
        << run.report;
    // One entry from each of the two runs: a card that could not command is reported without
    // asking for its forecast.
    EXPECT_EQ(arbiter.asked, (std::vector<Card>{Card::One, Card::One}));
}

TEST_F(DrillTest, TheReportIsBoundedAndKeepsItsVerdict) {
    // Eleven long warnings fill the report before the problem that follows them, and the missing
    // script breaks a later step as well. The verdict must still name the settings, so it has to
    // rest on the whole walk and not on the text that fitted.
    for (int i = 0; i < 11; ++i) {
        findings.push_back({CheckLevel::Warning, std::string(1000, 'x')});
    }
    findings.push_back({CheckLevel::Problem, "the last finding"});
    existing.erase(files.script);
    Drill drill(environment);
    DrillRun run = drill.run("127.0.0.1");
    EXPECT_LE(run.report.size(), kDrillReportLimit);
    EXPECT_EQ(linesOf(run.report)[0], "DRILL NG: first failed step: settings");
    // The lines are measured without their newline, so the limit applies to the text alone.
    for (const std::string& line : linesOf(run.report)) EXPECT_LE(line.size(), kDrillLineLimit);
    EXPECT_NE(run.report.find("(the report is cut here; run -check for the rest)"),
              std::string::npos);
}

TEST_F(DrillTest, TheWalkRunsWhereTheHostPutsIt) {
    int calls = 0;
    // The host may choose where the walk runs, but the work is done before the call returns, so
    // the report is complete when run() hands it back. The other tests leave this callback unset
    // and the drill walks all the same.
    environment.runOnFullStack = [&calls](std::function<void()> work) {
        ++calls;
        work();
        return true;
    };
    Drill drill(environment);
    EXPECT_TRUE(drill.run("127.0.0.1").worked);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(launcher.drillScripts.size(), 1u);
}

TEST(DrillRequestTest, OnlyTheDrillWordItselfIsTheRequest) {
    // The length is passed separately and must be exactly 8: a shorter count, one more letter or
    // small letters are not the request.
    EXPECT_TRUE(isDrillRequest("NPSDRILL", 8));
    EXPECT_FALSE(isDrillRequest("NPSDRILL", 7));
    EXPECT_FALSE(isDrillRequest("NPSDRILLX", 9));
    EXPECT_FALSE(isDrillRequest("npsdrill", 8));
    EXPECT_FALSE(isDrillRequest("", 0));
    // An agent without the drill compares the first 11 characters with the two shutdown words.
    EXPECT_FALSE(isShutdownCommand(kDrillRequest, 8));
}

}  // namespace
}  // namespace vostrel
