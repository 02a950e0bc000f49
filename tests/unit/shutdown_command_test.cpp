// The shutdown utility: command lines to calls, with recording fakes in place of the system.
#include "shutdown/shutdown_command.h"

#include <gtest/gtest.h>

#include "fakes/fake_shutdown_platform.h"

namespace vostrel {
namespace {

using Log = std::vector<std::string>;

// One run of the utility with its own fakes. Both fakes record into the same log, so the order of
// system calls and message boxes relative to each other is checked too. The log is declared first
// because members are initialized in that order and the fakes are built from it.
struct Utility {
    Log log;
    fakes::FakeShutdownCalls calls{log};
    fakes::FakeMessageBoxes boxes{log};

    // Takes the arguments by value because it puts the program's name in front, as a real command
    // line has it. A case of {""} is therefore a name plus one empty argument, not an empty
    // command line.
    int operator()(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "shutdown.exe");
        return runShutdown(arguments, calls, boxes);
    }
};

// The log of a run that reaches its shutdown call: the privilege is enabled before it and disabled
// after it.
Log shutsDown(const std::string& call) {
    return {"enable privilege", call, "disable privilege"};
}

// The delay is shown as an unsigned 32-bit number, so the -1 from "/T:-1" appears as 4294967295.
// The two flags print as 0 or 1.
std::string initiate(int delay, bool force, bool reboot) {
    return "InitiateSystemShutdown delay=" + std::to_string(static_cast<std::uint32_t>(delay)) +
           " force=" + std::to_string(force) + " reboot=" + std::to_string(reboot);
}

TEST(ShutdownCommandTest, CommandLinesToCalls) {
    // The box is the only entry: a refused command line must end before the privilege is touched.
    const Log usage = {"box Usage"};
    struct Case {
        std::vector<std::string> arguments;
        Log calls;
        int exitCode;
    };
    // In exit mode the flags add up: 1 to shut down, 2 more for a reboot (3), 8 more for power off
    // (9), and 4 more for force (13). Log off gives 0, but only when neither /REBOOT nor /SHUTDOWN
    // follows it. A delay without a readable number keeps the earlier value, so "/T:20" then
    // "/T:x" stays 20, and one that is too large becomes 2147483647. For the length limit, "/T:5"
    // and 251 spaces make 255 characters, which fit with the terminator; one more space does not.
    const Case cases[] = {
        {{}, usage, -1},
        // Default mode: InitiateSystemShutdown with delay, force and reboot.
        {{"/S"}, shutsDown(initiate(10, false, false)), 0},
        {{"/R", "/C", "/T:0"}, shutsDown(initiate(0, true, true)), 0},
        {{"/T:abc"}, shutsDown(initiate(10, false, false)), 0},
        {{"/T:"}, shutsDown(initiate(10, false, false)), 0},
        {{"/T:5", "/T:20"}, shutsDown(initiate(20, false, false)), 0},
        {{"/T:20", "/T:x"}, shutsDown(initiate(20, false, false)), 0},
        {{"/T: 7s"}, shutsDown(initiate(7, false, false)), 0},
        {{"/T:99999999999"}, shutsDown(initiate(2147483647, false, false)), 0},
        {{"/T:-1"}, shutsDown(initiate(-1, false, false)), 0},
        {{"/L", "/Y", "/S"}, shutsDown(initiate(10, false, false)), 0},
        // Exit-mode options change nothing in default mode.
        {{"/LOGOFF"}, shutsDown(initiate(10, false, false)), 0},
        {{"/POWEROFF", "/EWXFORCE", "/R"}, shutsDown(initiate(10, false, true)), 0},
        // Exit mode: ExitWindowsEx with the flags built from the options.
        {{"/EXITWIN"}, shutsDown("ExitWindowsEx 1"), 0},
        {{"/EXITWIN", "/REBOOT"}, shutsDown("ExitWindowsEx 3"), 0},
        {{"/EXITWIN", "/POWEROFF"}, shutsDown("ExitWindowsEx 9"), 0},
        {{"/EXITWIN", "/POWEROFF", "/EWXFORCE"}, shutsDown("ExitWindowsEx 13"), 0},
        {{"/EXITWIN", "/LOGOFF"}, shutsDown("ExitWindowsEx 0"), 0},
        {{"/LOGOFF", "/EWXFORCE", "/EXITWIN"}, shutsDown("ExitWindowsEx 4"), 0},
        {{"/EXITWIN", "/LOGOFF", "/REBOOT"}, shutsDown("ExitWindowsEx 3"), 0},
        {{"/EXITWIN", "/LOGOFF", "/SHUTDOWN"}, shutsDown("ExitWindowsEx 1"), 0},
        // Default-mode options change nothing in exit mode.
        {{"/EXITWIN", "/R", "/C", "/T:0"}, shutsDown("ExitWindowsEx 1"), 0},
        // Whole arguments only, letter case included; the first bad one ends the run at once.
        {{"/s"}, usage, -1},
        {{"/t:5"}, usage, -1},
        {{"/SX"}, usage, -1},
        {{"/S", "now"}, usage, -1},
        {{"/EXITWIN", "/EWXFORCE", "/exitwin"}, usage, -1},
        {{""}, usage, -1},
        // An argument must fit a buffer of 256 bytes with its terminator.
        {{"/T:5" + std::string(251, ' ')}, shutsDown(initiate(5, false, false)), 0},
        {{"/T:5" + std::string(252, ' ')}, usage, -1},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the arguments themselves identify a failing one.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // A new instance for each case, so that the log starts empty and no privilege state
        // carries over.
        Utility run;
        EXPECT_EQ(run(c.arguments), c.exitCode);
        EXPECT_EQ(run.log, c.calls);
        // Checks the state the fake ends in as well as the recorded calls; it has to be off after
        // usage runs too, where it was never enabled.
        EXPECT_FALSE(run.calls.privilegeEnabled);
    }
}

TEST(ShutdownCommandTest, FailuresShowOneErrorBoxAndStillDisableThePrivilege) {
    // The failing call is the key under which the fake looks up its error, and the number given
    // here must reappear in the text of the box.
    struct Case {
        std::vector<std::string> arguments;
        const char* failingCall;
        std::uint32_t error;
        Log calls;
    };
    const Case cases[] = {
        // An account without the privilege: no shutdown call at all.
        {{"/S"}, "enable", 1300,
         {"enable privilege", "box EnablePrivilegeでエラーが発生, エラー番号: [1300] | ERROR",
          "disable privilege"}},
        {{"/EXITWIN", "/REBOOT"}, "ExitWindowsEx", 5,
         {"enable privilege", "ExitWindowsEx 3",
          "box ExitWindowsExでエラーが発生, エラー番号: [5] | ERROR", "disable privilege"}},
        {{"/R"}, "InitiateSystemShutdown", 1115,
         {"enable privilege", initiate(10, false, true),
          "box InitiateSystemShutdownでエラーが発生, エラー番号: [1115] | ERROR",
          "disable privilege"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingCall);
        Utility run;
        // Has to be set before the run. The key for the privilege is "enable", not the "enable
        // privilege" that the log shows.
        run.calls.failures[c.failingCall] = c.error;
        // A failed system call does not show in the exit code: it stays 0, and only the box
        // reports the error.
        EXPECT_EQ(run(c.arguments), 0);
        // The privilege is disabled after the box, even in the first case, where enabling it is
        // what failed.
        EXPECT_EQ(run.log, c.calls);
    }
}

TEST(ShutdownCommandTest, UsageBoxShowsTheVersionAndEighteenLines) {
    Utility run;
    run({"/?"});
    // The log records just "box Usage", so the wording is checked only here. The comparison is
    // literal and includes the uneven spacing of the columns.
    const std::string& text = run.boxes.lastText;
    EXPECT_EQ(text,
              "shutdown 1.0.0.3\n"
              "Usage:shutdown [/S|/R] [/T:nn] [/C]\n"
              "Options:\n"
              "/S      shutdown OS [default].\n"
              "/R      reboot OS.\n"
              "/T:nn   shutdown delay time [sec].\n"
              "/C      force application quit.\n"
              "/L      not used.\n"
              "/Y      not used.\n"
              "\n"
              "Usage:shutdown /EXITWIN [/LOGOFF | /POWEROFF | /REBOOT | /SHUTDOWN] [/EWXFORCE]\n"
              "Options:\n"
              "/EXITWIN         use ExitWindowsEx API.\n"
              "/LOGOFF         logs the user off.\n"
              "/POWEROFF     system and turns off the power.\n"
              "/REBOOT         restarts the system.\n"
              "/SHUTDOWN     point at which it is safe to turn off the power[default].\n"
              "/EWXFORCE     force application quit.\n");
}

TEST(ShutdownCommandTest, AnEmptyCommandLineShowsTheUsage) {
    // The system could not split the command line: not even the program's name.
    Log log;
    // The fakes are built directly because Utility would put a program name in front, and the
    // argument list could then never be empty.
    fakes::FakeShutdownCalls calls{log};
    fakes::FakeMessageBoxes boxes{log};
    EXPECT_EQ(runShutdown({}, calls, boxes), -1);
    EXPECT_EQ(log, Log{"box Usage"});
}

}  // namespace
}  // namespace vostrel
