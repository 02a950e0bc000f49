/*
 * Runs the agent's worker and its listener set-up against fake sockets, scripts, event log and
 * console, then checks what was recorded and in which order. The fixture wires the fakes into a
 * WorkerEnvironment, which runWorker gets with the settings, the ControlState and the gate. A test
 * that needs a serving worker runs it on a thread of its own, waits for accepting(), pushes
 * streams into the first listener, then sets control.running to 0 and joins. Tests of start-up
 * alone may set running to 0 beforehand and call runWorker directly. Waiting for an event, a
 * released stream or a joined thread is what lets a test read another thread's results.
 */
#include "agent/worker.h"

#include "agent/connection_admission.h"
#include "agent/connection_tally.h"
#include "agent/script_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace {

using E = EventCode;

using fakes::FakeStream;

using fakes::SharedStream;
using fakes::eventually;

// Holds one agent made of fakes. The environment keeps pointers to the members and its callbacks
// capture this, so no thread may outlive the fixture: TearDown joins those made through
// environment.startThread, and a test joins the worker thread it made itself.
class WorkerTest : public ::testing::Test {
protected:
    // A test may replace single callbacks or limits afterwards, but has to do so before runWorker
    // is called, because the worker's threads read them without a lock.
    void SetUp() override {
        // The test's name is part of the path, so tests running side by side do not read each
        // other's configuration. The trailing slash lets file names be appended directly.
        directory = ::testing::TempDir() + "worker_test_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        // The temporary folder can outlast a run, and a file left there would displace the
        // defaults that a test without writeConfiguration counts on. The result is ignored because
        // the file is usually not there.
        std::remove((directory + "Vostrel.conf").c_str());
        environment.sockets = &sockets;
        environment.launcher = &launcher;
        environment.events = &events;
        environment.files = agentFilesIn(directory);
        // Notes the time asked for but really sleeps 1 ms, so a worker that asks for 2000 ms
        // between looks makes its passes quickly, and a test can still check the requested number
        // with slept().
        environment.sleep = [this](int ms) {
            {
                std::lock_guard<std::mutex> lock(sleepMutex);
                sleeps.push_back(ms);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        // Refuses without running fn when threadsStart is false, which is how a test plays a
        // system out of threads. Otherwise the thread is kept for closeAndJoin. The lock is needed
        // because the worker and the accept thread both start threads; the stack size is ignored.
        environment.startThread = [this](std::function<void()> fn, std::size_t) {
            if (!threadsStart) return false;
            std::lock_guard<std::mutex> lock(threadMutex);
            threads.emplace_back(std::move(fn));
            return true;
        };
    }
    // Destroying a std::thread that was not joined ends the whole test program, so the list is
    // emptied here even when a failed assertion left the test early.
    void TearDown() override { closeAndJoin(); }
    // Closes every listener so that accept threads end, and joins every thread started.
    void closeAndJoin() {
        for (auto& listener : sockets.created) listener->close();
        std::lock_guard<std::mutex> lock(threadMutex);
        for (auto& thread : threads) thread.join();
        // Joining a thread twice throws. With the list emptied, a test may call this to settle its
        // results and TearDown may call it again.
        threads.clear();
    }
    // Replaces the whole file. The temporary stream closes at the end of its statement, so the
    // text is on disk before a worker started afterwards reads it.
    void writeConfiguration(const std::string& text) {
        std::filesystem::create_directories(directory);
        std::ofstream(directory + "Vostrel.conf") << text;
    }
    // True once the worker has recorded its Start and its accept thread waits for connections.
    // The Start event, written under the event log's lock after the listener was made, is what
    // makes the listener visible to this thread.
    bool accepting() {
        const auto ids = log.ids();
        // The order of the two conditions matters: before Start is seen the list of listeners may
        // still be empty, and created[0] must not be touched.
        return std::find(ids.begin(), ids.end(), eventIdOf(E::Start)) != ids.end() &&
               sockets.created[0]->accepts > 0;
    }
    // Waits for a connection's end event: it is written after the reply and the close, so what
    // the connection thread did to its stream is visible once it has been seen.
    bool ended(std::uint32_t eventId) {
        // Looks through the whole log, so an event recorded earlier with the same id satisfies it
        // at once. A test that waits for two connections needs a different end event for each.
        return eventually([&] {
            const auto ids = log.ids();
            return std::find(ids.begin(), ids.end(), eventId) != ids.end();
        });
    }
    // Matches the exact number asked for, not the time that passed. The lock is needed because the
    // sleeps are added by whichever thread sleeps.
    bool slept(int ms) {
        std::lock_guard<std::mutex> lock(sleepMutex);
        for (int s : sleeps) {
            if (s == ms) return true;
        }
        return false;
    }

    std::string directory;
    fakes::FakeSocketApi sockets;
    fakes::FakeLauncher launcher;
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    // Has to stay below log and console: members are built in the order of their declaration, and
    // this one is built from both.
    EventReporter events{log, console};
    WorkerEnvironment environment;
    // Starts with the defaults, port 7006 among them. After a run it holds what the worker loaded,
    // which is how tests check the values in force.
    AgentSettings settings;
    // The switches a test flips while the worker runs. With running at 0 before the call, the
    // worker still goes through its start-up and stops at its first look.
    ControlState control;
    WorkerGate gate;
    std::mutex sleepMutex;
    std::vector<int> sleeps;
    std::mutex threadMutex;
    // Filled by environment.startThread only; the std::thread on which a test runs runWorker is
    // not in it.
    std::vector<std::thread> threads;
    // Read without a lock by the startThread callback, so a test sets it before it calls
    // runWorker.
    bool threadsStart = true;
};

// Drives setUpListener through a table in which each row makes one step fail, or two for the
// cleanup row. The code, the exact console lines and whether a listener is handed back are
// compared for each row, so a new failure path needs a row here.
TEST(ListenerSetUpTest, EachFailingStepHasItsCodeItsLineAndTheSystemsReason) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything: all they
        // change is the fake they are given.
        void (*configure)(fakes::FakeSocketApi&);
        // 0 means the listener can be used. The row with only the receive timeout failing expects
        // 0 together with error lines, so that failure is reported but does not end the set-up.
        std::int32_t code;
        std::vector<std::string> lines;
        // Whether the caller gets the listener object. It is false while no socket exists
        // (startup, socket) and true from bind on, even when bind or listen fails, so closing it
        // is then up to the caller.
        bool socketKept;
    };
    const Case cases[] = {
        {"startup",
         [](fakes::FakeSocketApi& s) {
             s.startupSucceeds = false;
             s.apiFailure = {10091, "The network subsystem is unavailable."};
         },
         kListenStartupFailed,
         {"エラー: WSAStartupの実行が失敗しました。",
          "WSAStartup failed: The network subsystem is unavailable. (system error 10091)"},
         false},
        {"socket",
         [](fakes::FakeSocketApi& s) {
             s.socketSucceeds = false;
             s.apiFailure = {24, "Too many open files"};
         },
         kListenSocketFailed,
         {"エラー: socketの実行が失敗しました。",
          "socket failed: Too many open files (system error 24)"},
         false},
        {"socket and cleanup",
         [](fakes::FakeSocketApi& s) {
             // Both failures take their reason from the same apiFailure, hence the same text
             // twice. The code stays that of the socket step: the failed cleanup adds lines but
             // does not replace the first cause.
             s.socketSucceeds = false;
             s.cleanupSucceeds = false;
             s.apiFailure = {10093, "WSAStartup was not called."};
         },
         kListenSocketFailed,
         {"エラー: socketの実行が失敗しました。",
          "socket failed: WSAStartup was not called. (system error 10093)",
          "エラー: WSACleanupの実行が失敗しました。",
          "WSACleanup failed: WSAStartup was not called. (system error 10093)"},
         false},
        {"bind",
         [](fakes::FakeSocketApi& s) {
             s.bindSucceeds = false;
             s.socketFailure = {98, "Address already in use"};
         },
         kListenBindFailed,
         {"エラー: bindの実行が失敗しました。",
          "bind failed on port 7006: Address already in use (system error 98)"},
         true},
        {"bind without a reason", [](fakes::FakeSocketApi& s) { s.bindSucceeds = false; },
         kListenBindFailed,
         {"エラー: bindの実行が失敗しました。",
          "bind failed on port 7006: the system gave no reason"},
         true},
        {"listen",
         [](fakes::FakeSocketApi& s) {
             s.listenSucceeds = false;
             s.socketFailure = {98, "Address already in use"};
         },
         kListenListenFailed,
         {"エラー: listenの実行が失敗しました。",
          "listen failed on port 7006: Address already in use (system error 98)"},
         true},
        {"receive timeout only",
         [](fakes::FakeSocketApi& s) {
             s.timeoutSucceeds = false;
             s.socketFailure = {22, "Invalid argument"};
         },
         0,
         {"エラー: setsockoptの実行が失敗しました。",
          "setsockopt (receive timeout) failed on port 7006: Invalid argument (system error 22)"},
         true},
        {"success", [](fakes::FakeSocketApi&) {}, 0, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New fakes for each row, so the counts of start-ups and cleanups below belong to this row
        // alone and no failure switch carries over.
        fakes::FakeSocketApi sockets;
        fakes::FakeEventLog log;
        fakes::FakeConsole console;
        EventReporter events(log, console);
        c.configure(sockets);
        std::shared_ptr<platform::ListenSocket> listener;
        EXPECT_EQ(setUpListener(sockets, events, 7006, listener), c.code);
        EXPECT_EQ(console.errors, c.lines);
        EXPECT_EQ(listener != nullptr, c.socketKept);
        EXPECT_EQ(sockets.startups, 1);
        // The socket library is released only when no socket could be made.
        EXPECT_EQ(sockets.cleanups, c.code == kListenSocketFailed ? 1 : 0);
        // setUpListener writes console lines only. The ListenError event comes from runWorker, as
        // PortInUseRecordsTheListenErrorAndNoStart shows.
        EXPECT_TRUE(log.events.empty());
    }
}

// setUpListener takes the port as a wider number and cuts it to 16 bits: 70000 - 65536 = 4464. It
// does no range check itself; runWorker gets a port in range because the configuration load falls
// back to the default first.
TEST(ListenerSetUpTest, ListensWithTheLargestBacklogOnTheLowSixteenBits) {
    fakes::FakeSocketApi sockets;
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    EventReporter events(log, console);
    std::shared_ptr<platform::ListenSocket> listener;
    ASSERT_EQ(setUpListener(sockets, events, 70000, listener), 0);
    ASSERT_EQ(sockets.created.size(), 1u);
    EXPECT_EQ(sockets.created[0]->boundPort, 4464);
    EXPECT_EQ(sockets.created[0]->backlog, platform::maxListenBacklog());
    EXPECT_GE(sockets.created[0]->backlog, 128);
    EXPECT_EQ(sockets.created[0]->receiveTimeout, 2000);
}

// Shows the shortest complete run: listener, Start, one look at control.running, Stop, listener
// closed, socket library released, and 0 as the end code.
TEST_F(WorkerTest, StopRequestedDuringStartUpStopsAtTheFirstLookWithoutAccepting) {
    control.running = 0;
    EXPECT_EQ(runWorker(environment, settings, control, gate), 0);

    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[0].id, eventIdOf(E::Start));
    EXPECT_EQ(log.events[0].insertion, "7006");
    EXPECT_EQ(log.events[1].id, eventIdOf(E::Stop));
    EXPECT_FALSE(log.events[1].hasInsertion);
    ASSERT_EQ(sockets.created.size(), 1u);
    EXPECT_TRUE(sockets.created[0]->closed);
    EXPECT_EQ(sockets.cleanups, 1);
    EXPECT_TRUE(slept(2000));
    // The accept thread was created but never let go.
    closeAndJoin();
    // Read only after the join: before it, the accept thread could still be alive and a count of 0
    // would prove little.
    EXPECT_EQ(sockets.created[0]->accepts, 0);
}

// The order expected is Start, one event for the running script, then Stop, so the log's last
// entry still marks the end of the worker.
TEST_F(WorkerTest, TheStopRecordsEachScriptStillRunningBeforeItsStopEvent) {
    // The clock stands still at 7000, so the start and the stop are read at the same moment and
    // the text says 0.000 s on any machine.
    ScriptRuns runs(events, [] { return 7000u; }, [] { return std::string("t"); });
    environment.scripts = &runs;
    runs.started(platform::ScriptKind::Shutdown);
    control.running = 0;
    EXPECT_EQ(runWorker(environment, settings, control, gate), 0);
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.events[1].id, eventIdOf(E::ScriptStillRunning));
    EXPECT_EQ(log.events[1].insertion,
              std::string(platform::shutdownScriptName()) + ", running for 0.000 s");
    EXPECT_EQ(log.events[2].id, eventIdOf(E::Stop));
}

TEST_F(WorkerTest, PortInUseRecordsTheListenErrorAndNoStart) {
    sockets.bindSucceeds = false;
    sockets.socketFailure = {98, "Address already in use"};
    bool announced = false;
    environment.serving = [&](std::int32_t) { announced = true; };
    // A run that succeeded would go on while running is 1. The call returns on this thread only
    // because the failed bind ends it.
    control.running = 1;
    // The end code tells the service host that the worker could not do its job.
    EXPECT_EQ(runWorker(environment, settings, control, gate), kListenBindFailed);
    EXPECT_FALSE(announced) << "announced as serving without a listener";
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].id, eventIdOf(E::ListenError));
    EXPECT_EQ(log.events[0].type, platform::EventType::Error);
    EXPECT_EQ(log.events[0].insertion, "7006");
    // The described line stands as it is; the system's reason follows on a line of its own.
    EXPECT_EQ(console.errors,
              (std::vector<std::string>{
                  "エラー: bindの実行が失敗しました。",
                  "bind failed on port 7006: Address already in use (system error 98)"}));
}

// LineEvents::On makes the reporter write its warning and error lines to the event log as well.
// Each row runs a whole start-up and compares the recorded pairs of type and text, in order, with
// the lines expected.
TEST_F(WorkerTest, WithLineEventsEveryStartWarningAndErrorIsAlsoAnEvent) {
    // As a Windows service runs: a setting that fell back, no sender list, and then a file that
    // cannot be read. Each line is an event of its type with the line as its text.
    struct Case {
        const char* name;
        bool unreadable;
        std::vector<std::pair<platform::EventType, std::string>> lines;
    };
    const Case cases[] = {
        {"fallback and no sender list", false,
         {{platform::EventType::Warning,
           "Vostrel.conf line 1 \"SNMP_GET_TIMEOUT=-1\": SNMP_GET_TIMEOUT= takes 1 to 2147483 "
           "seconds: the agent ignores -1 and uses the default 5 s"},
          {platform::EventType::Warning,
           "Vostrel.conf: ALLOWED_SENDERS= is not set: shutdown commands are accepted from any "
           "address"}}},
        {"unreadable file", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows need different things under the same name, a file and then a folder. Whatever
        // an earlier row or an earlier run left has to go, or creating the other kind would fail.
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        if (c.unreadable) {
            // A folder in the file's place cannot be read as a file on either host.
            std::filesystem::create_directories(directory + "Vostrel.conf");
        } else {
            writeConfiguration("SNMP_GET_TIMEOUT=-1\n");
        }
        fakes::FakeEventLog lineLog;
        fakes::FakeConsole lineConsole;
        EventReporter lineEvents(lineLog, lineConsole, LineEvents::On);
        // Points the environment at a reporter that lives for this pass only, in place of the
        // fixture's; the next pass sets it again before it runs a worker.
        environment.events = &lineEvents;
        AgentSettings fresh;
        control.running = 0;
        runWorker(environment, fresh, control, gate);
        // lineEvents and both fakes end with this pass, so the threads of the run must have ended
        // before that.
        closeAndJoin();

        std::vector<std::pair<platform::EventType, std::string>> expected = c.lines;
        // The reason in the error line is the system's own wording and differs between hosts. Only
        // its beginning and its closing part are fixed here, and the event is then compared with
        // the line that was really printed.
        if (c.unreadable) {
            ASSERT_EQ(lineConsole.errors.size(), 1u);
            const std::string& line = lineConsole.errors[0];
            EXPECT_EQ(line.rfind(directory + "Vostrel.conf: ", 0), 0u) << line;
            EXPECT_NE(line.find("; the default settings stay"), std::string::npos) << line;
            expected = {{platform::EventType::Error, line},
                        {platform::EventType::Warning, lineConsole.warnings.at(0)}};
        } else {
            EXPECT_EQ(lineConsole.warnings.size(), 2u);
        }
        std::vector<std::pair<platform::EventType, std::string>> recorded;
        for (const auto& event : lineLog.events) {
            if (event.id == eventIdOf(E::WarningLine) || event.id == eventIdOf(E::ErrorLine)) {
                // The insertion is the bare line; the rendered text adds one line break to it.
                EXPECT_EQ(event.text, event.insertion + "\r\n");
                recorded.emplace_back(event.type, event.insertion);
            }
        }
        EXPECT_EQ(recorded, expected);
        // They come before the Start, as the lines do.
        ASSERT_FALSE(lineLog.events.empty());
        // The line events take the places from 0 on, so Start stands right behind them: with two
        // lines it is at index 2.
        EXPECT_EQ(lineLog.events.at(expected.size()).id, eventIdOf(E::Start));
        // Only after closeAndJoin: the listeners in this list are the ones it closes, and one
        // dropped earlier would leave its accept thread waiting.
        sockets.created.clear();
    }
}

// Runs the start-up once for each PORT value and compares four things that must agree: the
// setting, the port bound, the number in Start and the warning. An out-of-range value has to give
// 7006 in the first three.
TEST_F(WorkerTest, APortNoCardCouldReachFallsBackAndStartNamesThePortListenedOn) {
    // 70000 was cut to 4464 and 0 let the system pick a port, while Start named the number as
    // written: no card could reach the agent, and nothing said so.
    const struct {
        const char* line;
        std::uint16_t bound;
        const char* warning;  // null: none about the port
    } cases[] = {
        {"PORT=7100", 7100, nullptr},
        {"PORT=70000", 7006,
         "Vostrel.conf line 1 \"PORT=70000\": PORT= takes 1 to 65535: the agent ignores 70000 "
         "and uses the default 7006"},
        {"PORT=0", 7006,
         "Vostrel.conf line 1 \"PORT=0\": PORT= takes 1 to 65535: the agent ignores 0 and uses "
         "the default 7006"},
        {"PORT=-1", 7006,
         "Vostrel.conf line 1 \"PORT=-1\": PORT= takes 1 to 65535: the agent ignores -1 and "
         "uses the default 7006"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A sender list is given so that the warning about a missing one stays out; the port's
        // warning is then the only one, or there is none.
        writeConfiguration(std::string(c.line) + "\nALLOWED_SENDERS=127.0.0.2\n");
        // The checks below read index 0, so the listener, events and warnings of the row before
        // are dropped. The settings are not reset: after PORT=7100 they hold 7100, and the next
        // row shows that a bad value brings back the default instead of leaving the old number.
        sockets.created.clear();
        log.events.clear();
        console.warnings.clear();
        control.running = 0;
        runWorker(environment, settings, control, gate);
        closeAndJoin();
        EXPECT_EQ(settings.listenPort, c.bound);
        EXPECT_EQ(sockets.created.at(0)->boundPort, c.bound);
        EXPECT_EQ(log.events.at(0).id, eventIdOf(E::Start));
        EXPECT_EQ(log.events.at(0).insertion, std::to_string(c.bound));
        EXPECT_EQ(console.warnings, c.warning == nullptr ? std::vector<std::string>{}
                                                         : std::vector<std::string>{c.warning});
    }
}

// The two kinds of finding keep their order: first what reading a single line found, then what
// comparing the settings with each other found. The whole list is compared, so a new check that
// fires on this text changes the result here.
TEST_F(WorkerTest, WhatTheCheckFindsInTheSettingsIsWrittenAtStart) {
    // Each line says what the check says, once, before the listener is set up: a mistake that
    // keeps a card's command from being judged must not pass a start in silence.
    writeConfiguration(
        "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.000.000.002\nREDUNDANT_UPS2=127.0.0.3\n"
        "ALLOWED_SENDERS=127.0.0.2\nREDUNDANT_UPS_OFF=enable\nSNMP_GET_RETRY=1000\n");
    control.running = 0;
    runWorker(environment, settings, control, gate);
    EXPECT_EQ(console.warnings,
              (std::vector<std::string>{
                  "Vostrel.conf line 5 \"REDUNDANT_UPS_OFF=enable\": \"enable\" is neither ENABLE "
                  "nor DISABLE: REDUNDANT_UPS_OFF= is off",
                  "Vostrel.conf: REDUNDANT_UPS2=127.0.0.3 is not among the allowed senders: that "
                  "card's commands would be refused",
                  "Vostrel.conf: REDUNDANT_UPS1=127.000.000.002 (Vostrel.conf line 2) is read as "
                  "127.0.0.2 (each number decimal); write it so, without leading zeros",
                  "Vostrel.conf: SNMP_GET_RETRY=1000 (Vostrel.conf line 6) attempts of "
                  "SNMP_GET_TIMEOUT=5 s (default) could keep a command waiting up to 10000 s on a "
                  "silent partner: the agent stops asking 90 s after the command arrives, and a "
                  "partner not heard by then counts as not feeding"}));
    EXPECT_EQ(log.events.at(0).id, eventIdOf(E::Start));
}

// Checks both callbacks in one run by having each add a line to the same list, so their order is
// checked too: serving once, then one outcome for the one command.
TEST_F(WorkerTest, AnnouncesServingOnceListeningAndTellsEachCommandsOutcome) {
    std::mutex seenMutex;
    std::vector<std::string> seen;
    environment.serving = [&](std::int32_t port) {
        // Ready means a card's command is taken: the listener exists and Start is recorded.
        const bool listening = !sockets.created.empty() && sockets.created[0]->backlog > 0;
        std::lock_guard<std::mutex> lock(seenMutex);
        // The count of events puts the call in its place in the sequence: with 1 event, Start has
        // been written and nothing else has.
        seen.push_back("serving " + std::to_string(port) + (listening ? " listening" : "") +
                       " after " + std::to_string(log.ids().size()) + " event(s)");
    };
    environment.commandAnswered = [&](EventCode outcome, const std::string& peer) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back("answered " + std::to_string(codeNumber(outcome)) + " " + peer);
    };
    writeConfiguration("PORT=7101\n");
    control.running = 1;
    std::thread worker([this] { runWorker(environment, settings, control, gate); });
    ASSERT_TRUE(eventually([this] { return accepting(); }));
    auto stream = std::make_shared<FakeStream>("127.0.0.3", 41002);
    stream->incoming.push_back(std::string("NPS00010001") + '\0');
    sockets.created[0]->push(std::make_unique<SharedStream>(stream));
    ASSERT_TRUE(ended(eventIdOf(E::CommandOk)));
    // The connection thread may still be at work after the event is written. Once only the test
    // holds the stream, the connection is over, and the worker can be stopped.
    ASSERT_TRUE(eventually([&] { return stream.use_count() == 1; }));
    control.running = 0;
    worker.join();
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"serving 7101 listening after 1 event(s)",
                                              "answered 0 127.0.0.3"}));
}

// Ten connections come from the listed address and five from an unlisted one. The eight that fit
// the cap of the listed address keep their places; the other seven must be closed without a read,
// an answer or a thread. Each address gets one line at once, and the rest are added up into a
// single summary.
TEST_F(WorkerTest, RefusesUnlistedAndSurplusConnectionsAtAcceptAndSumsThemUp) {
    // A clock the test moves by hand, so the summary's interval passes without waiting. It has a
    // lock because the agent's threads read it while the test changes it.
    std::uint32_t now = 1000;
    std::mutex clockMutex;
    environment.tick = [&] {
        std::lock_guard<std::mutex> lock(clockMutex);
        return now;
    };
    // Connection threads are held until the end, so that their connections stay in progress.
    std::atomic<int> threadsStarted{0};
    std::mutex heldMutex;
    std::vector<std::function<void()>> heldThreads;
    const auto startThread = environment.startThread;
    environment.startThread = [&](std::function<void()> fn, std::size_t stack) {
        // The first thread asked for is the accept thread and has to run. Later ones are only
        // stored, yet true is returned, so the agent counts those connections as being served and
        // their places stay taken.
        if (++threadsStarted == 1) return startThread(std::move(fn), stack);
        std::lock_guard<std::mutex> lock(heldMutex);
        heldThreads.push_back(std::move(fn));
        return true;
    };
    writeConfiguration("ALLOWED_SENDERS=127.0.0.2\n");
    control.running = 1;
    std::thread worker([this] { runWorker(environment, settings, control, gate); });
    ASSERT_TRUE(eventually([this] { return accepting(); }));

    // Idle connections from a listed address past its cap, and refused ones from elsewhere.
    std::vector<std::shared_ptr<FakeStream>> idle, refused;
    for (int i = 0; i < kConnectionsPerSource + 2; ++i) {
        idle.push_back(std::make_shared<FakeStream>("127.0.0.2", 42000 + i));
        sockets.created[0]->push(std::make_unique<SharedStream>(idle.back()));
    }
    for (int i = 0; i < 5; ++i) {
        refused.push_back(std::make_shared<FakeStream>("127.0.0.5", 43000 + i));
        sockets.created[0]->push(std::make_unique<SharedStream>(refused.back()));
    }
    // A stream held by nobody but the test has been let go by the agent. Indexes 8 and 9 are the
    // two past the cap; the first eight stay referenced by the held functions.
    ASSERT_TRUE(eventually([&] {
        for (const auto& stream : refused) {
            if (stream.use_count() != 1) return false;
        }
        return idle.back().use_count() == 1 && idle[kConnectionsPerSource].use_count() == 1;
    }));
    // One accept thread and eight connections make 9: neither the two surplus connections nor the
    // five refused ones cost a thread.
    EXPECT_EQ(threadsStarted.load(), 1 + kConnectionsPerSource);

    {
        std::lock_guard<std::mutex> lock(clockMutex);
        // Moves the clock by exactly one interval, which is the 60 s named in the summary.
        now += kTallyIntervalMs;
    }
    // The worker's next pass writes the summary.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(console.mutex);
        return std::count_if(console.warnings.begin(), console.warnings.end(),
                             [](const std::string& line) { return line.rfind("In the last", 0) == 0; }) == 1;
    }));
    control.running = 0;
    worker.join();
    closeAndJoin();  // the accept thread, so that what it did to the streams is seen here
    for (const auto& stream : refused) {
        EXPECT_EQ(stream->receives, 0);
        EXPECT_EQ(stream->closes, 1);
        EXPECT_TRUE(stream->sent.empty());
    }
    EXPECT_EQ(idle.back()->receives, 0);
    EXPECT_EQ(idle.back()->closes, 1);
    // The first connection turned away from each address has its own line, so the summary counts
    // only what came after: 5 - 1 = 4 refused and 2 - 1 = 1 closed unread. The order is that of
    // the pushes, the listed address first.
    const std::vector<std::string> expected = {
        tallyFirstLine(TallyKind::SourceBusy, "127.0.0.2"),
        tallyFirstLine(TallyKind::NotAllowed, "127.0.0.5"),
        "In the last 60 s, more connections from 2 addresses: 4 refused (not among "
        "ALLOWED_SENDERS=), 1 closed unread (8 connections in progress from the address); most "
        "from 127.0.0.5 (4), 127.0.0.2 (1)",
    };
    std::vector<std::string> tallied;
    std::lock_guard<std::mutex> consoleLock(console.mutex);
    // Keeps only lines that name one of the two addresses, so that other warnings of the start-up
    // do not disturb the comparison.
    for (const std::string& line : console.warnings) {
        if (line.find("127.0.0.2") != std::string::npos || line.find("127.0.0.5") != std::string::npos) {
            tallied.push_back(line);
        }
    }
    EXPECT_EQ(tallied, expected);
    // Lines only: no CMD Error event for a line or a connection, and no Recv start for any of
    // them.
    const auto ids = log.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), eventIdOf(E::CommandError)), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), eventIdOf(E::ReceiveStart)), 0);
    std::lock_guard<std::mutex> lock(heldMutex);
    // Run on this thread and only now, so that nothing they record can enter the counts above.
    for (auto& connection : heldThreads) connection();
}

// Tells the two paths of a text already there at accept apart by counting threads: a text that is
// no command leaves the count at 1, a command raises it to 2.
TEST_F(WorkerTest, ATextThereAtAcceptIsReadThereAndOnlyACommandGetsAThread) {
    std::atomic<int> threadsStarted{0};
    const auto startThread = environment.startThread;
    environment.startThread = [&](std::function<void()> fn, std::size_t stack) {
        ++threadsStarted;
        return startThread(std::move(fn), stack);
    };
    control.running = 1;
    std::thread worker([this] { runWorker(environment, settings, control, gate); });
    ASSERT_TRUE(eventually([this] { return accepting(); }));
    ASSERT_EQ(threadsStarted.load(), 1);  // the accept thread

    // A text that is no command, there when its connection is accepted: answered at once by
    // the accept thread, recorded as usual.
    auto junk = std::make_shared<FakeStream>("127.0.0.9", 42000);
    // The 18 characters of the request and then a terminating zero, which the agent's own senders
    // put at the end of a text too.
    junk->incoming.push_back(std::string("GET / HTTP/1.0\r\n\r\n", 18) + '\0');
    sockets.created[0]->push(std::make_unique<SharedStream>(junk));
    ASSERT_TRUE(ended(eventIdOf(E::CommandError)));
    EXPECT_EQ(junk->sent, (std::vector<std::string>{std::string("CMD_ERROR", 10)}));
    EXPECT_EQ(threadsStarted.load(), 1);

    // A command there at accept gets a thread with its text: it is received once.
    auto card = std::make_shared<FakeStream>("127.0.0.2", 42001);
    // The length 12 takes in the literal's closing zero after its 11 characters. The replies are
    // compared the same way: "OK" with 3 and "CMD_ERROR" with 10.
    card->incoming.push_back(std::string("NPS00010001", 12));
    sockets.created[0]->push(std::make_unique<SharedStream>(card));
    ASSERT_TRUE(ended(eventIdOf(E::CommandOk)));
    EXPECT_EQ(threadsStarted.load(), 2);
    control.running = 0;
    worker.join();
    closeAndJoin();
    // One receive in all: the thread works with the text read at accept and does not ask the
    // stream again.
    EXPECT_EQ(card->receives, 1);
    EXPECT_EQ(card->sent, (std::vector<std::string>{std::string("OK", 3)}));
    EXPECT_EQ(launcher.scripts.size(), 1u);
    // The order is fixed because the second stream was pushed only after the first had its end
    // event. Both connections record a ReceiveStart, even the one that got no thread.
    EXPECT_EQ(log.ids(), (std::vector<std::uint32_t>{
                             eventIdOf(E::Start), eventIdOf(E::ReceiveStart),
                             eventIdOf(E::CommandError), eventIdOf(E::ReceiveStart),
                             eventIdOf(E::CommandOk), eventIdOf(E::Stop)}));
}

// A stream whose text comes when the test says so, from its own thread.
class LateTextStream : public FakeStream {
public:
    using FakeStream::FakeStream;
    // Gives the text once and -1 otherwise. A smaller buffer gets only the beginning, and the rest
    // is not delivered later.
    int receive(char* buffer, int capacity) override {
        // While the text has not arrived the second half is not evaluated, so an early call does
        // not use up the one read.
        if (!arrived.load() || reads++ > 0) return -1;
        const std::string text("NPS00010001", 12);
        const int count = std::min(static_cast<int>(text.size()), capacity);
        std::memcpy(buffer, text.data(), static_cast<std::size_t>(count));
        return count;
    }
    // True from the moment the test sets arrived until the first receive, so a watcher does not
    // find the same text twice.
    bool hasPendingData() override { return arrived.load() && reads.load() == 0; }
    // Atomic because the test's thread sets it while the agent's threads poll it; reads is atomic
    // as it too is used by several threads.
    std::atomic<bool> arrived{false};
    std::atomic<int> reads{0};
};

// Fills every place that idle connections may take, then lets a card connect whose text is late.
// The card must be served although none of the idle connections ends.
TEST_F(WorkerTest, AWaitingConnectionWhoseTextComesIsServedWithoutWaitingForAPlace) {
    // Eight places, seven for connections without a text; connection threads are held, so
    // that the idle ones keep their places.
    environment.limits = platform::ResourceLimits{32, 0};
    std::atomic<int> threadsStarted{0};
    std::mutex heldMutex;
    std::vector<std::function<void()>> heldThreads;
    const auto startThread = environment.startThread;
    environment.startThread = [&](std::function<void()> fn, std::size_t stack) {
        // The number is taken once into a local, since a second look at the counter could already
        // see another thread's start. Number 1 runs, 2 to 8 are the seven idle connections and are
        // held, and from 9 on threads run again.
        const int number = ++threadsStarted;
        // The accept thread, the watch of the waiting connections and the card's thread run.
        if (number == 1 || number > 1 + 7) return startThread(std::move(fn), stack);
        std::lock_guard<std::mutex> lock(heldMutex);
        heldThreads.push_back(std::move(fn));
        return true;
    };
    control.running = 1;
    std::thread worker([this] { runWorker(environment, settings, control, gate); });
    ASSERT_TRUE(eventually([this] { return accepting(); }));
    for (int i = 0; i < 7; ++i) {
        // Each idle connection has an address of its own, so the cap for a single address plays no
        // part here.
        sockets.created[0]->push(std::make_unique<SharedStream>(
            std::make_shared<FakeStream>("127.0.3." + std::to_string(i), 42000)));
    }
    // The card may connect only when all seven places are taken; earlier, it could be given one of
    // them and would not have to wait.
    ASSERT_TRUE(eventually([&] { return threadsStarted.load() == 1 + 7; }));
    // A card connects and its text comes late: it waits, and the watch finds its text.
    auto card = std::make_shared<LateTextStream>("127.0.0.2", 42100);
    sockets.created[0]->push(std::make_unique<SharedStream>(card));
    // The text is released only once something waits for readable streams. Were it there sooner,
    // the accept thread could read it and the watch would go untested.
    ASSERT_TRUE(eventually([&] { return sockets.readableWaits.load() > 0; }));
    card->arrived = true;
    ASSERT_TRUE(ended(eventIdOf(E::CommandOk)));
    EXPECT_EQ(launcher.scripts.size(), 1u);

    control.running = 0;
    worker.join();
    closeAndJoin();
    EXPECT_EQ(card->sent, (std::vector<std::string>{std::string("OK", 3)}));
    std::lock_guard<std::mutex> lock(heldMutex);
    // Still seven, so the card's thread was not among the held ones. These functions are never
    // run, and the worker ended all the same: it does not wait for connections in progress.
    EXPECT_EQ(heldThreads.size(), 7u);
}

// The pause holds back the worker's own loop, not the service: a command is answered during it,
// while a stop has to wait until the gate is resumed.
TEST_F(WorkerTest, ServesConnectionsWhilePausedAndStopsAfterResuming) {
    control.running = 1;
    std::thread worker([this] { runWorker(environment, settings, control, gate); });
    ASSERT_TRUE(eventually([this] { return accepting(); }));

    control.paused = 1;
    gate.pause();
    control.running = 0;  // not seen while paused
    // The fake sleep lasts 1 ms, so 30 ms would give a worker that is not paused many passes in
    // which to see the stop and close the listener.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    auto stream = std::make_shared<FakeStream>("127.0.0.2", 41000);
    stream->incoming.push_back(std::string("NPS00010001") + '\0');
    sockets.created[0]->push(std::make_unique<SharedStream>(stream));
    ASSERT_TRUE(ended(eventIdOf(E::CommandOk)));
    // The connection thread drops its reference when the connection has ended.
    ASSERT_TRUE(eventually([&] { return stream.use_count() == 1; }));
    EXPECT_EQ(stream->closes, 1);
    EXPECT_EQ(stream->sent.at(0), std::string("OK") + '\0');
    EXPECT_FALSE(sockets.created[0]->closed) << "the worker stopped while paused";

    // Opening the gate is enough: control.paused is still 1, and the worker goes on, sees running
    // at 0 and ends.
    gate.resume();
    worker.join();
    EXPECT_TRUE(sockets.created[0]->closed);
    // Four events make up this run: Start, ReceiveStart, CommandOk and Stop.
    ASSERT_TRUE(eventually([this] { return log.ids().size() >= 4u; }));
    const auto ids = log.ids();
    EXPECT_EQ(ids.front(), eventIdOf(E::Start));
    EXPECT_NE(std::find(ids.begin(), ids.end(), eventIdOf(E::CommandOk)), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), eventIdOf(E::Stop)), ids.end());
}

TEST_F(WorkerTest, PauseDuringStartUpPausesOnlyTheWorkerNeverTheAcceptThread) {
    // Paused before the worker has made its first pass: the accept thread must still be let go.
    control.paused = 1;
    // The gate is closed before the worker's thread exists, so there is no moment in which the
    // worker could slip through its first pass.
    gate.pause();
    control.running = 1;
    std::thread worker([this] { runWorker(environment, settings, control, gate); });
    ASSERT_TRUE(eventually([this] { return accepting(); }))
        << "the pause kept the accept thread from starting";

    auto stream = std::make_shared<FakeStream>("127.0.0.3", 41001);
    stream->incoming.push_back(std::string("NPS00010001") + '\0');
    sockets.created[0]->push(std::make_unique<SharedStream>(stream));
    ASSERT_TRUE(ended(eventIdOf(E::CommandOk)));
    ASSERT_TRUE(eventually([&] { return stream.use_count() == 1; }));
    EXPECT_EQ(stream->sent.at(0), std::string("OK") + '\0');

    // The poll loop itself stays paused: a stop is seen only once the worker is resumed.
    control.running = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(sockets.created[0]->closed) << "the worker ran its poll loop while paused";
    gate.resume();
    worker.join();
    EXPECT_TRUE(sockets.created[0]->closed);
}

// The load is held on a promise so that it cannot end by itself. The worker must give up on it
// after the stop, and whatever the load writes later must not reach the settings.
TEST_F(WorkerTest, StopEndsAStartUpWhoseConfigurationLoadIsBlocked) {
    // A load that never finishes (a FIFO in place of the file, a hung network share).
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // The future is captured by value because the abandoned loader may outlive runWorker and must
    // still have something valid to wait on.
    environment.loadConfiguration = [released](AgentSettings& s, const std::string&,
                                               ConfigurationReport*) {
        released.wait();
        s.listenPort = 1;  // written to the loader's own copy only
        return std::string();
    };
    control.running = 1;
    std::thread worker([this] { runWorker(environment, settings, control, gate); });
    // Gives the worker time to begin the load, so that the stop meets it in the middle of waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    control.running = 0;
    worker.join();  // ends about a second after the load began, not never

    // Stop alone: Start belongs to a listener that was set up, and this run did not get that far.
    EXPECT_EQ(log.ids(), std::vector<std::uint32_t>{eventIdOf(E::Stop)});
    EXPECT_TRUE(sockets.created.empty()) << "a listener was set up after the stop";
    // Lets the loader finish before the test ends; a thread from environment.startThread that
    // still waited would hold up the join in TearDown.
    release->set_value();
    // Time for the loader to write its port 1. If it wrote to the shared settings, the next check
    // would find 1 in place of 7006.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(settings.listenPort, 7006) << "the abandoned loader wrote the worker's settings";
}

// Three paths are looked at, the folder, the configuration and the script, but only the
// configuration gets a changer outside the system accounts. Exactly one warning must follow: an
// owner of kind System alone causes none.
TEST_F(WorkerTest, AgentFilesThatOthersCanChangeAreNamedAtStart) {
    writeConfiguration("ALLOWED_SENDERS=127.0.0.2\n");
    std::vector<std::string> inspected;
    environment.inspectFile = [this, &inspected](const std::string& path) {
        inspected.push_back(path);
        platform::FileFacts facts;
        // The script is missing, so there is nothing of it to judge.
        facts.exists = path != environment.files.script;
        facts.rightsKnown = true;
        facts.changers = {{"owner root", platform::AccountKind::System}};
        if (path == directory + "Vostrel.conf") {
            facts.changers.push_back({"everyone", platform::AccountKind::Other});
        }
        return facts;
    };
    control.running = 0;
    runWorker(environment, settings, control, gate);
    // The folder is asked for without its trailing slash, hence the last character is cut off for
    // the comparison.
    EXPECT_EQ(inspected, (std::vector<std::string>{directory.substr(0, directory.size() - 1),
                                                   directory + "Vostrel.conf",
                                                   environment.files.script}));
    EXPECT_EQ(console.warnings,
              std::vector<std::string>{directory +
                                       "Vostrel.conf: users other than the administrators can "
                                       "change it (everyone): they could decide who may command a "
                                       "shutdown and how two UPS units are judged"});
    // A warning, not a reason to stop: the agent serves as its files say.
    EXPECT_EQ(log.events.at(0).id, eventIdOf(E::Start));
}

// The file gives seconds and the setting holds milliseconds, so the default of 5 s reads 5000. The
// upper limit of 2147483 s is 2147483000 ms, the last whole second that fits a signed 32-bit
// number (2147483647). The line after the bad one still counts, so the retries are 3.
TEST_F(WorkerTest, ASettingOutsideItsRangeIsNamedOnceWhenTheLoadHasEnded) {
    writeConfiguration("SNMP_GET_TIMEOUT=-1\nSNMP_GET_RETRY=3\n");
    control.running = 0;
    runWorker(environment, settings, control, gate);
    EXPECT_EQ(settings.snmpGetTimeout, 5000);
    EXPECT_EQ(settings.snmpGetRetry, 3u);
    const auto named = std::count_if(console.warnings.begin(), console.warnings.end(),
                                     [](const std::string& line) {
                                         return line.find("SNMP_GET_TIMEOUT=-1\": SNMP_GET_TIMEOUT= "
                                                          "takes 1 to 2147483 seconds: the agent "
                                                          "ignores -1") != std::string::npos;
                                     });
    EXPECT_EQ(named, 1);
}

// The load reports failure by returning a reason, which ends up between the path and the note
// about the defaults. The start goes on: Start is recorded with the default port.
TEST_F(WorkerTest, ConfigurationFileThatCannotBeReadIsReportedOnce) {
    environment.loadConfiguration = [](AgentSettings&, const std::string&, ConfigurationReport*) {
        return std::string("Permission denied");
    };
    control.running = 0;
    runWorker(environment, settings, control, gate);
    EXPECT_EQ(console.errors,
              std::vector<std::string>{directory + "Vostrel.conf: Permission denied; the default "
                                                   "settings stay"});
    EXPECT_EQ(log.events.at(0).insertion, "7006");
}

// With running at 1 the worker has to end by itself, after Start has already been written. The log
// then closes with ListenError and has no Stop, and the end code carries the reason.
TEST_F(WorkerTest, AcceptThreadThatCannotStartEndsWithACodeAndALineOfItsOwn) {
    threadsStart = false;
    control.running = 1;
    EXPECT_EQ(runWorker(environment, settings, control, gate), kListenAcceptThreadFailed);
    // The number itself is fixed here because it appears in the console line below and is what the
    // service host shows.
    EXPECT_EQ(kListenAcceptThreadFailed, 0x10000005);
    EXPECT_EQ(log.ids(),
              (std::vector<std::uint32_t>{eventIdOf(E::Start), eventIdOf(E::ListenError)}));
    EXPECT_EQ(log.events.back().insertion, "7006");
    // No second set-up, and so no bind failure: the one listener is closed and the socket
    // library released.
    ASSERT_EQ(sockets.created.size(), 1u);
    EXPECT_TRUE(sockets.created[0]->closed);
    EXPECT_EQ(sockets.cleanups, 1);
    EXPECT_EQ(console.errors,
              (std::vector<std::string>{
                  "エラー: スレッドを作成できません。",
                  "the accept thread could not be started: nothing would take the connections "
                  "on port 7006, so the agent ends (service-specific code 0x10000005)"}));
}

// The same failure after a stop request is no longer worth an error: only the first console line
// is written, and neither ListenError nor the line with the code follows.
TEST_F(WorkerTest, AcceptThreadThatCannotStartEndsAtOnceAfterAStopRequest) {
    threadsStart = false;
    control.running = 0;
    runWorker(environment, settings, control, gate);
    EXPECT_EQ(log.ids(), std::vector<std::uint32_t>{eventIdOf(E::Start)});
    EXPECT_EQ(console.errors, std::vector<std::string>{"エラー: スレッドを作成できません。"});
}

TEST_F(WorkerTest, NodeWatchStartsBeforeTheListenerAndEndsWithTheWorker) {
    writeConfiguration("IP_ADDR=10.9.8.7\n");
    environment.options.nodePortValue = 8080;
    std::mutex probeMutex;
    std::vector<std::string> probed;
    NodeWatch watch(
        [&](const char* address, const char* port, int) {
            std::lock_guard<std::mutex> lock(probeMutex);
            probed.push_back(std::string(address) + ":" + port);
            return platform::ProbeOutcome::Answered;
        },
        events);
    environment.nodeWatch = &watch;
    // Each thread start notes how many listeners existed at that moment.
    std::vector<std::size_t> listenersAtStart;
    const auto startThread = environment.startThread;
    // Wraps the fixture's callback instead of replacing it, so the threads are still kept and
    // joined. The first entry is the watch with no listener made yet; the accept thread follows.
    environment.startThread = [&](std::function<void()> fn, std::size_t stack) {
        listenersAtStart.push_back(sockets.created.size());
        return startThread(std::move(fn), stack);
    };
    control.running = 0;
    runWorker(environment, settings, control, gate);

    ASSERT_GE(listenersAtStart.size(), 2u);
    EXPECT_EQ(listenersAtStart[0], 0u) << "the watch started after the listener";
    EXPECT_TRUE(watch.waitUntilEnded(2000)) << "the watch outlived the worker";
    // Ends every thread before the probes and the log are read, so a late entry would be caught
    // here and not missed.
    closeAndJoin();
    std::lock_guard<std::mutex> lock(probeMutex);
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed[0], "10.9.8.7:8080");
    // Nothing of the watch is recorded after the worker's STOP.
    const auto ids = log.ids();
    EXPECT_EQ(ids.back(), eventIdOf(E::Stop));
}

}  // namespace
}  // namespace vostrel
