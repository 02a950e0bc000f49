/*
 * Drives a StatusLine through service states, a served port, answered commands and script notes,
 * and checks which messages reach the announcer and in what order. The line is composed anew from
 * what has been noted so far, and a text equal to the last one is not sent again. Readiness goes
 * out once, when serving() is first called, and later changes go out as status. The clock is
 * passed in as a function, which keeps the times in the expected texts fixed.
 */
#include "agent/status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrel {
namespace {

using platform::ServiceState;

// Keeps both kinds of message in one list, told apart by a prefix, so a test sees their order and
// notices a READY sent as a STATUS. The prefix is added here and is not part of the line itself.
class RecordingAnnouncer : public platform::ServiceAnnouncer {
public:
    void ready(const std::string& text) override { sent.push_back("READY " + text); }
    void status(const std::string& text) override { sent.push_back("STATUS " + text); }
    std::vector<std::string> sent;
};

TEST(StatusLineTest, FollowsTheServiceFromStartToStop) {
    RecordingAnnouncer announcer;
    StatusLine line(announcer, [] { return std::string("2026-12-17 01:02:03"); });
    line.stateReported(ServiceState::StartPending);
    line.stateReported(ServiceState::StartPending);  // an unchanged line is not sent again
    // Sends nothing: until a port is served the running state also reads "Starting", which equals
    // the last text.
    line.stateReported(ServiceState::Running);
    line.serving(7006);
    line.serving(7006);  // readiness is announced once
    line.commandAnswered(EventCode::CommandOk, "192.0.2.7");
    // The pending state and the paused state together bring just one message, since both lead to
    // the same text or the first changes nothing.
    line.stateReported(ServiceState::PausePending);
    line.stateReported(ServiceState::Paused);
    // Commands are answered during a pause as well, so the last command changes while the line
    // still begins with "Paused".
    line.commandAnswered(EventCode::CommandError, "198.51.100.4");
    line.stateReported(ServiceState::ContinuePending);
    line.stateReported(ServiceState::Running);
    // This code is shown as "UPS1 CMD OK"; the address is the one passed with it.
    line.commandAnswered(EventCode::Ups1Held, "192.0.2.10");
    // Stopping replaces the whole line: the port and the last command are no longer shown.
    line.stateReported(ServiceState::StopPending);
    EXPECT_EQ(announcer.sent,
              (std::vector<std::string>{
                  "STATUS Starting",
                  "READY Listening on port 7006; no command yet",
                  "STATUS Listening on port 7006; last command 2026-12-17 01:02:03, CMD OK (from "
                  "192.0.2.7)",
                  "STATUS Paused (commands are still served); listening on port 7006; last "
                  "command 2026-12-17 01:02:03, CMD OK (from 192.0.2.7)",
                  "STATUS Paused (commands are still served); listening on port 7006; last "
                  "command 2026-12-17 01:02:03, CMD Error (from 198.51.100.4)",
                  "STATUS Listening on port 7006; last command 2026-12-17 01:02:03, CMD Error "
                  "(from 198.51.100.4)",
                  "STATUS Listening on port 7006; last command 2026-12-17 01:02:03, UPS1 CMD OK "
                  "(from 192.0.2.10)",
                  "STATUS Stopping",
              }));
    EXPECT_EQ(line.text(), "Stopping");
}

TEST(StatusLineTest, ServingBeforeTheRunningReportIsAnnouncedOnceAsListening) {
    // The worker may be listening before the service main has reported the running state.
    RecordingAnnouncer announcer;
    StatusLine line(announcer, [] { return std::string("t"); });
    line.stateReported(ServiceState::StartPending);
    // The line already says "Listening" although the state is still StartPending, so the Running
    // report that follows changes nothing and sends nothing.
    line.serving(7006);
    line.stateReported(ServiceState::Running);
    EXPECT_EQ(announcer.sent,
              (std::vector<std::string>{"STATUS Starting",
                                        "READY Listening on port 7006; no command yet"}));
}

TEST(StatusLineTest, PausedBeforeServing) {
    RecordingAnnouncer announcer;
    StatusLine line(announcer, [] { return std::string("t"); });
    line.stateReported(ServiceState::Running);
    line.stateReported(ServiceState::Paused);
    // Readiness is announced during a pause too. The READY text keeps the "Paused" beginning, and
    // the port takes the place of "starting".
    line.serving(7006);
    EXPECT_EQ(announcer.sent,
              (std::vector<std::string>{
                  "STATUS Starting", "STATUS Paused (commands are still served); starting",
                  "READY Paused (commands are still served); listening on port 7006; no command "
                  "yet"}));
}

TEST(StatusLineTest, TheLastScriptFollowsTheLastCommand) {
    RecordingAnnouncer announcer;
    StatusLine line(announcer, [] { return std::string("t"); });
    line.stateReported(ServiceState::Running);
    line.scriptNoted("dodrill.sh running since t");  // before serving: not shown yet
    // The script noted earlier was kept and now appears at the end of the READY text.
    line.serving(7006);
    line.commandAnswered(EventCode::CommandOk, "192.0.2.7");
    // There is room for one script only: this note replaces the one about dodrill.sh, although it
    // names a different script. The last command stays as it was.
    line.scriptNoted("doshutdown.sh ended: exit code 3, run time 1.004 s");
    EXPECT_EQ(announcer.sent,
              (std::vector<std::string>{
                  "STATUS Starting",
                  "READY Listening on port 7006; no command yet; dodrill.sh running since t",
                  "STATUS Listening on port 7006; last command t, CMD OK (from 192.0.2.7); "
                  "dodrill.sh running since t",
                  "STATUS Listening on port 7006; last command t, CMD OK (from 192.0.2.7); "
                  "doshutdown.sh ended: exit code 3, run time 1.004 s",
              }));
}

}  // namespace
}  // namespace vostrel
