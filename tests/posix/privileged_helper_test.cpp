// The privileged helper as a real process, forked from the test (as whatever user runs the
// tests: nothing here needs root), driven through the network side's own client, or through a
// raw socket pair as a hostile network side would drive it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/drill.h"
#include "agent/event_reporting.h"
#include "agent/script_runs.h"
#include "fakes/fake_agent_platform.h"
#include "platform/posix/privilege_channel.h"
#include "platform/posix/privilege_client.h"
#include "platform/posix/privileged_helper.h"

namespace vostrel::platform::privsep {
namespace {

const std::vector<std::string> kCard1Arguments = {"-i", "192.0.2.10", "-s"};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

std::uint16_t freePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Waits at most `seconds` for the child to end; returns its wait status, or -1.
int waitForExit(pid_t pid, double seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

class RecordingConsole final : public Console {
public:
    void errorLine(const std::string& text) override { note("E " + text); }
    void warningLine(const std::string& text) override { note("W " + text); }
    void outputLine(const std::string& text) override { note("O " + text); }
    void exitImmediately(int code) override { note("exit " + std::to_string(code)); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void note(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class HelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/vostrel-helper-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        directory_ = std::string(folder) + "/";
        port_ = freePort();
        plan_.directory = directory_;
        plan_.configuration = directory_ + "Vostrel.conf";
        plan_.script = directory_ + "doshutdown.sh";
        plan_.drillScript = directory_ + "dodrill.sh";
        plan_.sender = directory_ + "vostrelcmd";
        // A stand-in for the agent's reading: the port from the first line, and card 1's
        // switch-off where the text asks for it.
        plan_.limitsFrom = [](std::FILE* file) {
            PrivilegedLimits limits;
            char text[256] = "";
            if (file != nullptr && std::fgets(text, sizeof text, file) != nullptr) {
                limits.listenPort = static_cast<std::uint16_t>(std::atoi(text + 5));
                if (std::fgets(text, sizeof text, file) != nullptr &&
                    std::strncmp(text, "SWITCH", 6) == 0) {
                    limits.switchOffArguments[0] = kCard1Arguments;
                }
            }
            return limits;
        };
        writeFile(plan_.configuration, "PORT=" + std::to_string(port_) + "\nSWITCH\n");
        writeFile(plan_.script, "echo $$ > script.pid\nexit 3\n");
        writeFile(plan_.sender, "#!/bin/sh\necho \"$@\" > sender.txt\n", 0755);
    }

    void TearDown() override {
        for (int fd : channels_) ::close(fd);
        for (pid_t pid : helpers_) {
            if (waitForExit(pid, 5.0) == -1) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        std::system(("rm -rf " + directory_).c_str());
    }

    // Forks a helper; returns the network side's end of its channel.
    int startHelper() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pair[0]);
            runPrivilegedHelper(pair[1], plan_);
        }
        ::close(pair[1]);
        helpers_.push_back(pid);
        return pair[0];
    }

    std::string directory_;
    std::uint16_t port_ = 0;
    SeparationPlan plan_;
    std::vector<pid_t> helpers_;
    std::vector<int> channels_;
};

TEST_F(HelperTest, TheNetworkSideGetsTheFileThePortAndTheScriptsEnd) {
    RecordingConsole console;
    std::unique_ptr<PrivilegedHelper> side = makeHelperSide(startHelper(), plan_, console);
    ASSERT_NE(side, nullptr);

    ConfigurationCopy copy = side->readConfiguration();
    ASSERT_NE(copy.file, nullptr);
    EXPECT_EQ(copy.problem, "");
    char line[64] = "";
    ASSERT_NE(std::fgets(line, sizeof line, copy.file), nullptr);
    EXPECT_EQ(std::string(line), "PORT=" + std::to_string(port_) + "\n");
    std::fclose(copy.file);

    // The listener: bound by the helper on the configured port alone.
    std::shared_ptr<ListenSocket> other = side->sockets().createListenSocket();
    EXPECT_FALSE(other->bind(static_cast<std::uint16_t>(port_ + 1 == 0 ? 1 : port_ + 1)));
    std::shared_ptr<ListenSocket> listener = side->sockets().createListenSocket();
    ASSERT_TRUE(listener->bind(port_));
    ASSERT_TRUE(listener->listen(4));
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(client);

    // The script: started in the folder, its end known through the channel.
    std::unique_ptr<ChildProcess> script = side->launcher().startScript(platform::ScriptKind::Shutdown, plan_.script, "/");
    ASSERT_NE(script, nullptr);
    EXPECT_TRUE(script->waitFor(10000));
    EXPECT_TRUE(script->end().known);
    EXPECT_EQ(script->end().exitCode, 3);
    EXPECT_FALSE(script->end().bySignal);
    EXPECT_FALSE(readFile(directory_ + "script.pid").empty());
    // Another path is not the script, whatever it holds.
    EXPECT_EQ(side->launcher().startScript(platform::ScriptKind::Shutdown, plan_.sender, "/"), nullptr);

    // The sender: only with card 1's arguments from the settings.
    EXPECT_EQ(side->launcher().startProgram(plan_.sender, {"-i", "203.0.113.9", "-s"}, "/"),
              nullptr);
    EXPECT_EQ(side->launcher().startProgram(plan_.script, kCard1Arguments, "/"), nullptr);
    std::unique_ptr<ChildProcess> sender =
        side->launcher().startProgram(plan_.sender, kCard1Arguments, "/");
    ASSERT_NE(sender, nullptr);
    sender->wait();
    EXPECT_EQ(sender->end().exitCode, 0);
    EXPECT_EQ(readFile(directory_ + "sender.txt"), "-i 192.0.2.10 -s\n");

    // The drill script by its own kind, never by the shutdown script's: each kind starts its
    // own file, and a kind with the other's path starts nothing.
    EXPECT_EQ(side->launcher().startScript(platform::ScriptKind::Drill, plan_.drillScript, "/"), nullptr)
        << "a drill script that is not there";
    writeFile(plan_.drillScript, "echo drill > drill.txt\nexit 4\n");
    EXPECT_EQ(side->launcher().startScript(platform::ScriptKind::Drill, plan_.script, "/"), nullptr);
    EXPECT_EQ(side->launcher().startScript(platform::ScriptKind::Shutdown, plan_.drillScript, "/"),
              nullptr);
    std::unique_ptr<ChildProcess> drill =
        side->launcher().startScript(platform::ScriptKind::Drill, plan_.drillScript, "/");
    ASSERT_NE(drill, nullptr);
    EXPECT_TRUE(drill->waitFor(10000));
    EXPECT_EQ(drill->end().exitCode, 4);
    EXPECT_EQ(readFile(directory_ + "drill.txt"), "drill\n");

    // A script ended by a signal counts as the shell reports it.
    writeFile(plan_.script, "kill -9 $$\n");
    script = side->launcher().startScript(platform::ScriptKind::Shutdown, plan_.script, "/");
    ASSERT_NE(script, nullptr);
    script->wait();
    EXPECT_EQ(script->end().exitCode, 128 + SIGKILL);
    EXPECT_TRUE(script->end().bySignal);

    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "E Vostrel: the privileged helper did not bind the listener: not the "
                        "configured port");
}

TEST_F(HelperTest, AMissingScriptIsNotStartedAndAFolderInTheFilesPlaceIsReported) {
    std::remove(plan_.script.c_str());
    std::remove(plan_.configuration.c_str());
    ::mkdir(plan_.configuration.c_str(), 0755);
    RecordingConsole console;
    std::unique_ptr<PrivilegedHelper> side = makeHelperSide(startHelper(), plan_, console);
    ASSERT_NE(side, nullptr);
    ConfigurationCopy copy = side->readConfiguration();
    EXPECT_EQ(copy.problem, std::strerror(EISDIR));
    if (copy.file != nullptr) std::fclose(copy.file);
    EXPECT_EQ(side->launcher().startScript(platform::ScriptKind::Shutdown, plan_.script, "/"), nullptr);
    EXPECT_TRUE(console.lines().empty());
}

// The helper's descriptors: the standard streams, the channel and its child watch, nothing
// that the process it was forked from held.
TEST_F(HelperTest, TheHelperKeepsNoInheritedDescriptor) {
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);  // without close-on-exec, as a careless starter leaves one
    const int channel = startHelper();
    channels_.push_back(channel);
    ::close(inherited[0]);
    ::close(inherited[1]);
    // Once it answers, the helper has closed what it does not keep.
    Request request;
    request.kind = RequestKind::StartScript;
    request.argument = 1;
    const auto record = encodeRequest(request);
    ASSERT_TRUE(sendPacket(channel, record.data(), record.size()));
    std::uint8_t buffer[kReplySize + 1];
    Received received = receivePacket(channel, buffer, sizeof buffer);
    ASSERT_EQ(received.status, Received::Status::Record);
    std::map<int, std::string> targets;
    const std::string folder = "/proc/" + std::to_string(helpers_.back()) + "/fd/";
    DIR* descriptors = ::opendir(folder.c_str());
    ASSERT_NE(descriptors, nullptr);
    while (const dirent* entry = ::readdir(descriptors)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = "";
        ::readlink((folder + entry->d_name).c_str(), target, sizeof target - 1);
        if (std::atoi(entry->d_name) > 2) targets[std::atoi(entry->d_name)] = target;
    }
    ::closedir(descriptors);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets.begin()->second.rfind("socket:", 0), 0u) << targets.begin()->second;
    EXPECT_EQ(targets.rbegin()->second, "anon_inode:[signalfd]");
}

// Every packet that is no sound request ends the helper at once, with nothing done: a network
// side that sends one is not the agent's any more.
TEST_F(HelperTest, ABrokenRequestEndsTheHelper) {
    Request script;
    script.kind = RequestKind::StartScript;
    script.argument = 1;
    const auto sound = encodeRequest(script);
    const std::vector<std::uint8_t> soundBytes(sound.begin(), sound.end());
    std::vector<std::uint8_t> oversized = soundBytes;
    oversized.resize(65536, 0x41);
    Request unknown;
    unknown.kind = static_cast<RequestKind>(9);
    const auto unknownRecord = encodeRequest(unknown);
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        int descriptors;
    } cases[] = {
        {"short", {soundBytes.begin(), soundBytes.begin() + 8}, 0},
        {"oversized", oversized, 0},
        {"unknown kind", {unknownRecord.begin(), unknownRecord.end()}, 0},
        {"a descriptor with the script", soundBytes, 1},
        {"three descriptors", soundBytes, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((directory_ + "script.pid").c_str());
        const int channel = startHelper();
        // Served first, so that the script could start if the record passed.
        Request read;
        read.kind = RequestKind::ReadConfiguration;
        const auto readRecord = encodeRequest(read);
        ASSERT_TRUE(sendPacket(channel, readRecord.data(), readRecord.size()));
        std::uint8_t buffer[kReplySize + 1];
        Received reply = receivePacket(channel, buffer, sizeof buffer);
        ASSERT_EQ(reply.status, Received::Status::Record);
        closeDescriptors(reply);

        iovec vector{const_cast<std::uint8_t*>(c.bytes.data()), c.bytes.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(3 * sizeof(int))] = {};
        const int passed[3] = {0, 1, 2};
        if (c.descriptors > 0) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(c.descriptors * sizeof(int));
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(c.descriptors * sizeof(int));
            std::memcpy(CMSG_DATA(header), passed, c.descriptors * sizeof(int));
        }
        ASSERT_EQ(::sendmsg(channel, &message, 0), static_cast<ssize_t>(c.bytes.size()));
        const int status = waitForExit(helpers_.back(), 5.0);
        helpers_.pop_back();
        ASSERT_NE(status, -1) << "the helper did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(receivePacket(channel, buffer, sizeof buffer).status, Received::Status::Closed);
        ::close(channel);
        EXPECT_EQ(readFile(directory_ + "script.pid"), "");
    }
}

// A FIFO in the configuration's place: the helper waits for a writer, as a blocking read
// would, but ends as soon as the network side does.
TEST_F(HelperTest, AHelperWaitingForAFifoEndsWithTheNetworkSide) {
    std::remove(plan_.configuration.c_str());
    ASSERT_EQ(::mkfifo(plan_.configuration.c_str(), 0600), 0);
    const int channel = startHelper();
    Request read;
    read.kind = RequestKind::ReadConfiguration;
    const auto record = encodeRequest(read);
    ASSERT_TRUE(sendPacket(channel, record.data(), record.size()));
    pollfd wait{channel, POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 300), 0) << "answered without a writer";
    ::close(channel);
    const int status = waitForExit(helpers_.back(), 5.0);
    helpers_.pop_back();
    ASSERT_NE(status, -1) << "the helper still waits for a writer";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(HelperTest, AFifoIsReadOnceAWriterComes) {
    std::remove(plan_.configuration.c_str());
    ASSERT_EQ(::mkfifo(plan_.configuration.c_str(), 0600), 0);
    RecordingConsole console;
    std::unique_ptr<PrivilegedHelper> side = makeHelperSide(startHelper(), plan_, console);
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writeFile(plan_.configuration, "PORT=7\n");
    });
    ConfigurationCopy copy = side->readConfiguration();
    writer.join();
    ASSERT_NE(copy.file, nullptr);
    char line[64] = "";
    ASSERT_NE(std::fgets(line, sizeof line, copy.file), nullptr);
    EXPECT_STREQ(line, "PORT=7\n");
    std::fclose(copy.file);
}

// At the agent's end: the helper ends with exit status 0, and the agent is not told it was lost.
TEST_F(HelperTest, FinishingEndsTheHelperQuietly) {
    RecordingConsole console;
    std::unique_ptr<PrivilegedHelper> side = makeHelperSide(startHelper(), plan_, console);
    side->finish();
    const int status = waitForExit(helpers_.back(), 5.0);
    helpers_.pop_back();
    ASSERT_NE(status, -1) << "the helper still runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(side->launcher().startScript(platform::ScriptKind::Shutdown, plan_.script, "/"), nullptr);
    side->finish();
    EXPECT_TRUE(console.lines().empty());
}

// The network side ends when the helper does, whatever the helper was doing.
TEST_F(HelperTest, TheNetworkSideIsToldWhenTheHelperEnds) {
    RecordingConsole console;
    std::unique_ptr<PrivilegedHelper> side = makeHelperSide(startHelper(), plan_, console);
    ::kill(helpers_.back(), SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (console.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"E Vostrel: the privileged helper has ended (the channel "
                                        "closed); the agent ends, so that the service manager "
                                        "starts it again",
                                        "exit 1"}));
    EXPECT_EQ(side->launcher().startScript(platform::ScriptKind::Shutdown, plan_.script, "/"), nullptr);
}

// A drill of a separated agent starts the drill script through the helper, and its bound ends
// the drill's wait for a script that runs too long there as well: the drill answers on time,
// the script goes on, and its end is recorded once the helper reports it.
TEST_F(HelperTest, ADrillStopsWaitingAtItsBoundForAScriptTheHelperStarted) {
    RecordingConsole console;
    std::unique_ptr<PrivilegedHelper> side = makeHelperSide(startHelper(), plan_, console);
    ASSERT_NE(side, nullptr);
    ConfigurationCopy copy = side->readConfiguration();
    ASSERT_NE(copy.file, nullptr);
    std::fclose(copy.file);
    // It waits for the test, at most 20 s, then exits 5.
    writeFile(plan_.drillScript,
              "echo $$ > drill.pid\n"
              "for i in $(seq 400); do [ -e release ] && break; sleep 0.05; done\n"
              "exit 5\n");

    AgentSettings settings;
    setStartValues(settings, AgentOptions{});
    fakes::FakeEventLog log;
    fakes::FakeConsole agentConsole;
    EventReporter events{log, agentConsole};
    ScriptRuns runs{events, [] { return platform::tickCount(); }, [] { return std::string("t"); }};
    DrillEnvironment environment;
    environment.settings = &settings;
    environment.files = agentFilesIn(directory_);
    ASSERT_EQ(environment.files.drillScript, plan_.drillScript);
    environment.launcher = &side->launcher();
    environment.scripts = &runs;
    environment.tick = [] { return platform::tickCount(); };
    environment.scriptLimitMs = 300;
    Drill drill(environment);

    const auto started = std::chrono::steady_clock::now();
    DrillRun run = drill.run("127.0.0.1");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_FALSE(run.worked);
    EXPECT_EQ(run.report.rfind("DRILL NG: first failed step: drill script\n", 0), 0u)
        << run.report;
    EXPECT_NE(run.report.find("[drill script] PROBLEM: " + plan_.drillScript +
                              " still runs after 0.300 s: the drill no longer waits for it"),
              std::string::npos)
        << run.report;
    // The helper started it, and it still runs; no other drill runs meanwhile.
    const pid_t script = static_cast<pid_t>(std::atoi(readFile(directory_ + "drill.pid").c_str()));
    ASSERT_GT(script, 0);
    EXPECT_EQ(::kill(script, 0), 0) << "the drill script was ended with the drill's wait";
    EXPECT_EQ(drill.run("127.0.0.1").report.rfind(kDrillVerdictBusy, 0), 0u);
    EXPECT_TRUE(log.events.empty());

    writeFile(directory_ + "release", "");
    run.finish();
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].id, eventIdOf(EventCode::ScriptEndedWithError));
    EXPECT_EQ(log.events[0].insertion.rfind("dodrill.sh, exit code 5, run time ", 0), 0u)
        << log.events[0].insertion;
    EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace vostrel::platform::privsep
