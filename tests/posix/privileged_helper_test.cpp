// The privileged helper as a real process, forked from the test (as whatever user runs the
// tests; what needs root, giving it up, is skipped without it), driven through the network
// side's own client, or through a raw socket pair as a hostile network side would drive it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/drill.h"
#include "agent/event_reporting.h"
#include "agent/script_runs.h"
#include "codec/secure_codec.h"
#include "fakes/fake_agent_platform.h"
#include "fakes/test_keys.h"
#include "platform/posix/privilege_channel.h"
#include "platform/posix/privilege_client.h"
#include "platform/posix/privileged_helper.h"
#include "platform/posix/unprivileged_spawn.h"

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
        plan_.limitsFrom = [this](std::FILE* file) {
            PrivilegedLimits limits;
            char text[256] = "";
            if (file != nullptr && std::fgets(text, sizeof text, file) != nullptr) {
                limits.listenPort = static_cast<std::uint16_t>(std::atoi(text + 5));
                if (std::fgets(text, sizeof text, file) != nullptr &&
                    std::strncmp(text, "SWITCH", 6) == 0) {
                    limits.switchOffArguments[0] = switchOffArguments_;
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

    // Forks a helper, its error stream into errorFile where one is named; returns the network
    // side's end of its channel.
    int startHelper(const std::string& errorFile = "") {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pair[0]);
            if (!errorFile.empty()) {
                const int errors = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(errors, STDERR_FILENO);
                ::close(errors);
            }
            runPrivilegedHelper(pair[1], plan_, networkSide_);
        }
        ::close(pair[1]);
        helpers_.push_back(pid);
        return pair[0];
    }

    std::string directory_;
    std::uint16_t port_ = 0;
    SeparationPlan plan_;
    // Whom the helper starts the sender as; the tests that start one set it (and need root).
    UnprivilegedIdentity networkSide_{::getuid(), ::getgid()};
    // Card 1's switch-off as the stand-in reads it from the configuration, in the helper.
    std::vector<std::string> switchOffArguments_ = kCard1Arguments;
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

    // The sender: only with card 1's arguments from the settings (started in the test below,
    // which needs root to give it up).
    EXPECT_EQ(side->launcher().startProgram(plan_.sender, {"-i", "203.0.113.9", "-s"}, "/"),
              nullptr);
    EXPECT_EQ(side->launcher().startProgram(plan_.script, kCard1Arguments, "/"), nullptr);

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

// The fields of a /proc status file, by name.
std::map<std::string, std::string> statusFields(const std::string& path) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

std::string linkTarget(const std::string& path) {
    char target[512] = "";
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The children of parent that run program, from /proc.
std::vector<pid_t> childrenRunning(pid_t parent, const std::string& program) {
    std::vector<pid_t> found;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return found;
    while (const dirent* entry = ::readdir(processes)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string folder = "/proc/" + std::to_string(pid);
        if (statusFields(folder + "/status")["PPid"] == std::to_string(parent) &&
            linkTarget(folder + "/exe") == program) {
            found.push_back(pid);
        }
    }
    ::closedir(processes);
    return found;
}

// What a process is and holds, read from /proc while it runs.
struct ProcessView {
    std::map<std::string, std::string> status;
    std::map<int, std::string> descriptors;  // number: target
    std::string workingDirectory;
    std::vector<std::string> environment;
};

ProcessView viewOf(pid_t pid) {
    ProcessView view;
    const std::string folder = "/proc/" + std::to_string(pid);
    view.status = statusFields(folder + "/status");
    view.workingDirectory = linkTarget(folder + "/cwd");
    if (DIR* descriptors = ::opendir((folder + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(descriptors)) {
            if (entry->d_name[0] == '.') continue;
            view.descriptors[std::atoi(entry->d_name)] =
                linkTarget(folder + "/fd/" + entry->d_name);
        }
        ::closedir(descriptors);
    }
    std::string environment = readFile(folder + "/environ");
    for (std::size_t start = 0; start < environment.size();) {
        std::size_t end = environment.find('\0', start);
        if (end == std::string::npos) end = environment.size();
        view.environment.push_back(environment.substr(start, end - start));
        start = end + 1;
    }
    return view;
}

// A UPS card on a loopback port that takes one card command. While it holds its reply back it
// looks at the process that sent the command; then it answers "OK".
class HoldingCard {
public:
    HoldingCard() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~HoldingCard() {
        if (server_.joinable()) server_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

    // Serves one connection on a thread of its own, for at most 10 seconds; whileHeld is called
    // once the command has come.
    void serveOne(std::function<void()> whileHeld) {
        server_ = std::thread([this, whileHeld] {
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 10000) != 1) return;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int connection =
                ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (connection < 0) return;
            peerPort = ntohs(peer.sin_port);
            char byte = 1;
            pollfd readable{connection, POLLIN, 0};
            while (byte != '\0' && command.size() < 64 && ::poll(&readable, 1, 5000) == 1 &&
                   ::read(connection, &byte, 1) == 1) {
                if (byte != '\0') command += byte;
            }
            whileHeld();
            ::write(connection, "OK", 3);
            ::close(connection);
        });
    }

    void join() {
        if (server_.joinable()) server_.join();
    }

    std::string command;
    std::uint16_t peerPort = 0;

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread server_;
};

std::string copyOfTheSender(const std::string& path) {
    std::ifstream in(VOSTREL_SENDER_PROGRAM, std::ios::binary);
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    ::chmod(path.c_str(), 0755);
    return path;
}

// The test encoding table as the sender's key file, readable by its owner only.
std::string writeSenderKeys(const std::string& path) {
    const SecureKeyTable keys = fakes::testEncodingTable();
    std::string table;
    for (int i = 0; i < kSecureKeyEntries; ++i) {
        table += std::to_string(i) + " " + std::to_string(keys.entries[i].modulus) + " " +
                 std::to_string(keys.entries[i].exponent) + "\n";
    }
    writeFile(path, table, 0600);
    return path;
}

// The sender talks to a card and reads its reply: it runs as the network side's user, with no
// capability and with NoNewPrivs, from a folder that only root may enter, and still encodes
// with the key file that root alone may read, from the descriptor the helper hands it, which
// it closes once read.
TEST_F(HelperTest, TheSenderRunsAsTheNetworkSidesUserWithTheKeysHandedToIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving up root needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    networkSide_ = {nobody->pw_uid, nobody->pw_gid};
    struct stat folder {};
    ASSERT_EQ(::stat(directory_.c_str(), &folder), 0);
    ASSERT_EQ(folder.st_mode & 07777, 0700u);
    copyOfTheSender(plan_.sender);
    plan_.senderKeys = writeSenderKeys(directory_ + "Vostrelcmd.keys");
    HoldingCard card;
    switchOffArguments_ = {"-i", "127.0.0.1", "-p", std::to_string(card.port()), "-s"};
    // A variable that the helper itself was started with names no descriptor of the sender's.
    ::setenv("VOSTRELCMD_KEY_FD", "0", 1);
    const std::string errors = directory_ + "helper-errors.txt";
    RecordingConsole console;
    std::unique_ptr<PrivilegedHelper> side = makeHelperSide(startHelper(errors), plan_, console);
    ::unsetenv("VOSTRELCMD_KEY_FD");
    ASSERT_NE(side, nullptr);
    ConfigurationCopy copy = side->readConfiguration();
    ASSERT_NE(copy.file, nullptr);
    std::fclose(copy.file);

    std::vector<pid_t> senders;
    ProcessView sender;
    const pid_t helper = helpers_.back();
    card.serveOne([&] {
        senders = childrenRunning(helper, plan_.sender);
        if (senders.size() == 1) sender = viewOf(senders[0]);
    });
    std::unique_ptr<ChildProcess> started =
        side->launcher().startProgram(plan_.sender, switchOffArguments_, "/");
    ASSERT_NE(started, nullptr);
    ASSERT_TRUE(started->waitFor(10000));
    card.join();
    EXPECT_EQ(started->end().exitCode, 0) << readFile(errors);
    ASSERT_EQ(senders.size(), 1u) << "the sender was not found while the card held its reply";

    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);
    EXPECT_EQ(sender.status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(sender.status["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(sender.status["Groups"], "");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        EXPECT_EQ(sender.status[set], "0000000000000000") << set;
    }
    EXPECT_EQ(sender.status["NoNewPrivs"], "1");
    // The bounding set is emptied where the helper may change it (not in every container).
    if (std::stoull(statusFields("/proc/self/status")["CapBnd"], nullptr, 16) &
        (1ull << 8 /* CAP_SETPCAP */)) {
        EXPECT_EQ(sender.status["CapBnd"], "0000000000000000");
    }
    // In the agent's folder, in a session of its own, as before.
    EXPECT_EQ(sender.workingDirectory, directory_.substr(0, directory_.size() - 1));
    EXPECT_EQ(std::stoi(sender.status["NSsid"]), senders[0]);
    // Told where its keys are; by the time it talks to the card it holds only the standard
    // streams and its connection.
    EXPECT_EQ(std::count(sender.environment.begin(), sender.environment.end(),
                         "VOSTRELCMD_KEY_FD=3"),
              1);
    EXPECT_EQ(std::count_if(sender.environment.begin(), sender.environment.end(),
                            [](const std::string& entry) {
                                return entry.rfind("VOSTRELCMD_KEY_FD=", 0) == 0;
                            }),
              1);
    std::vector<std::string> beyondStreams;
    for (const auto& [fd, target] : sender.descriptors) {
        if (fd > 2) beyondStreams.push_back(target);
    }
    ASSERT_EQ(beyondStreams.size(), 1u) << ::testing::PrintToString(beyondStreams);
    EXPECT_EQ(beyondStreams[0].rfind("socket:", 0), 0u) << beyondStreams[0];
    // The card decodes what the sender encoded with the handed table.
    char text[64] = "";
    card.command.copy(text, sizeof text - 1);
    EXPECT_EQ(decodeSecureCommand(fakes::testDecodingTable(), text, card.peerPort), SecureDecoding::Verified)
        << card.command;
    EXPECT_STREQ(text, "NPS10DE0000");
    EXPECT_EQ(readFile(errors), "");

    // Without its key file the sender is handed nothing: it looks for the file itself, finds
    // none it may read, says so and ends with -1 before it connects.
    std::remove(plan_.senderKeys.c_str());
    started = side->launcher().startProgram(plan_.sender, switchOffArguments_, "/");
    ASSERT_NE(started, nullptr);
    ASSERT_TRUE(started->waitFor(10000));
    EXPECT_EQ(started->end().exitCode, 255);
    EXPECT_EQ(readFile(errors).rfind("Vostrelcmd: secure commands need the key table: cannot "
                                     "open the key file " + plan_.senderKeys + ": ", 0),
              0u)
        << readFile(errors);
    EXPECT_TRUE(console.lines().empty());
}

// The drop is checked, not assumed: a helper told to start the sender as root (which the split
// never asks) finds that root could be had back, says so and starts nothing.
TEST_F(HelperTest, ASenderThatWouldKeepRootIsNotStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving up root needs root";
    networkSide_ = {0, 0};
    copyOfTheSender(plan_.sender);
    const std::string errors = directory_ + "helper-errors.txt";
    RecordingConsole console;
    std::unique_ptr<PrivilegedHelper> side = makeHelperSide(startHelper(errors), plan_, console);
    ASSERT_NE(side, nullptr);
    ConfigurationCopy copy = side->readConfiguration();
    ASSERT_NE(copy.file, nullptr);
    std::fclose(copy.file);
    EXPECT_EQ(side->launcher().startProgram(plan_.sender, kCard1Arguments, "/"), nullptr);
    EXPECT_EQ(readFile(errors), "<3>Vostrel: the command sender was not started: it could not "
                                "give up root (root could be regained)\n");
}

// Starts the sender from a child of the test that first runs prepare (which may close standard
// streams, lower the descriptor limit or change the environment, as whoever started the agent
// may have left them). The child ends with the sender's exit status, or 100 + the spawn's error
// number.
int spawnFromAChild(const std::function<void()>& prepare, const std::string& program,
                    const std::vector<std::string>& arguments, const UnprivilegedStart& start) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::close_range(3, ~0U, 0);
        prepare();
        pid_t sender = -1;
        DropOutcome dropped;
        const int error = spawnUnprivileged(program, arguments, "/", start, sender, dropped);
        if (error != 0) ::_exit(100 + std::min(error, 100));
        int status = 0;
        while (::waitpid(sender, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    }
    const int status = waitForExit(child, 15);
    if (status == -1) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void closeStreams(std::initializer_list<int> streams) {
    for (int fd : streams) ::close(fd);
}

// A start that left standard streams closed puts the report pipe at or below descriptor 3: the
// handed file must still reach the sender on 3 (here standard output and error are closed, so
// the pipe would be 1 and 2), and a pipe that cannot move up must be reported, not taken for a
// started program (here the limit of 4 descriptors leaves it no room).
TEST_F(HelperTest, TheReportPipeBelowTheHandedFileMovesOrIsReported) {
    copyOfTheSender(plan_.sender);
    const std::string keys = writeSenderKeys(directory_ + "Vostrelcmd.keys");
    const UnprivilegedStart mine{{::getuid(), ::getgid()}, keys, "VOSTRELCMD_KEY_FD"};
    EXPECT_EQ(spawnFromAChild(
                  [] {
                      closeStreams({STDERR_FILENO});
                      const rlimit four{4, 4};
                      ::setrlimit(RLIMIT_NOFILE, &four);
                  },
                  plan_.sender, {"-h"}, mine),
              100 + EINVAL);

    if (::geteuid() != 0) GTEST_SKIP() << "giving up root needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    HoldingCard card;
    card.serveOne([] {});
    const std::vector<std::string> switchOff = {"-i", "127.0.0.1", "-p",
                                                std::to_string(card.port()), "-s"};
    const UnprivilegedStart asNobody{{nobody->pw_uid, nobody->pw_gid}, keys, "VOSTRELCMD_KEY_FD"};
    EXPECT_EQ(spawnFromAChild([] { closeStreams({STDOUT_FILENO, STDERR_FILENO}); },
                              plan_.sender, switchOff, asNobody),
              0);
    card.join();
    char text[64] = "";
    card.command.copy(text, sizeof text - 1);
    EXPECT_EQ(decodeSecureCommand(fakes::testDecodingTable(), text, card.peerPort), SecureDecoding::Verified)
        << card.command;
}

// A start that hands no file also passes on no naming of one: a descriptor that the starter's
// own environment names is never the sender's key table. The sender, which may not read the
// file, says that it cannot open it.
TEST_F(HelperTest, NoFileHandedMeansNoDescriptorNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving up root needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    copyOfTheSender(plan_.sender);
    writeSenderKeys(directory_ + "Vostrelcmd.keys");
    const std::string errors = directory_ + "sender-errors.txt";
    const UnprivilegedStart nothingHanded{{nobody->pw_uid, nobody->pw_gid}, "",
                                          "VOSTRELCMD_KEY_FD"};
    EXPECT_EQ(spawnFromAChild(
                  [&errors] {
                      // Descriptor 0 as the starter's environment names it: the test's own
                      // regular file.
                      const int input = ::open(errors.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                      ::dup2(input, STDIN_FILENO);
                      ::dup2(input, STDERR_FILENO);
                      ::close(input);
                      ::setenv("VOSTRELCMD_KEY_FD", "0", 1);
                  },
                  plan_.sender, {"-i", "127.0.0.1", "-p", "9", "-s"}, nothingHanded),
              255);
    EXPECT_EQ(readFile(errors).rfind("Vostrelcmd: secure commands need the key table: cannot "
                                     "open the key file " + directory_ + "Vostrelcmd.keys: ",
                                     0),
              0u)
        << readFile(errors);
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
