// Exercises the Windows platform layer where the agent's own run does not reach it: argument
// quoting of started programs, process waits, the client socket, a listener closed under a
// waiting accept, the receive timeout of accepted sockets, and the console encoding.
//
//   platform_check run PORT        runs every check with a free loopback port; prints one
//                                  line per check and exits 0 only when all pass
//   platform_check echo-args FILE ARG...   (child) writes its arguments to FILE
//   platform_check sleep MS                 (child) sleeps
// shellapi.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

using namespace vostrel::platform;

int gFailures = 0;

void check(bool passed, const char* name, const std::string& detail = std::string()) {
    // The detail only helps to explain a failure.
    bool explain = !passed && !detail.empty();
    std::printf("%s %s%s%s\n", passed ? "PASS" : "FAIL", name, explain ? ": " : "",
                explain ? detail.c_str() : "");
    std::fflush(stdout);
    if (!passed) {
        ++gFailures;
    }
}

std::string ownPath() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
    return std::string(path, length);
}

// The child's side of the quoting check: the arguments as CommandLineToArgvW splits them, each
// written as its length and its UTF-8 bytes, so that blanks and quotation marks stay visible.
int echoArguments() {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count < 3) {
        return 1;
    }
    char file[MAX_PATH * 3];
    WideCharToMultiByte(CP_ACP, 0, arguments[2], -1, file, sizeof(file), nullptr, nullptr);
    std::FILE* out = std::fopen(file, "wb");
    if (out == nullptr) {
        return 1;
    }
    for (int i = 3; i < count; ++i) {
        char text[1024];
        int length =
            WideCharToMultiByte(CP_UTF8, 0, arguments[i], -1, text, sizeof(text), nullptr, nullptr);
        std::fprintf(out, "%d:%s\n", length > 0 ? length - 1 : -1, text);
    }
    std::fclose(out);
    LocalFree(arguments);
    return 0;
}

std::string readFile(const std::string& path) {
    std::string content;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return content;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof(buffer), in)) > 0) {
        content.append(buffer, read);
    }
    std::fclose(in);
    return content;
}

void checkProcesses() {
    std::string self = ownPath();
    std::string directory = programDirectory();
    check(!directory.empty() && directory.back() == '\\' &&
              GetFileAttributesA((directory + "platform_check.exe").c_str()) !=
                  INVALID_FILE_ATTRIBUTES,
          "programDirectory names this program's folder", directory);

    const std::vector<std::string> arguments = {
        "plain",       "with blank",   "tab\there", "quote\"inside",           "trailing\\",
        "blank end\\", "two\\\\\"mix", "",          "\\\\server\\share dir\\", "\"quoted\"",
        "back\\slash", "-i 127.0.0.2",
    };
    std::string outFile = directory + "echo-args.txt";
    DeleteFileA(outFile.c_str());
    std::vector<std::string> childArguments = {"echo-args", outFile};
    childArguments.insert(childArguments.end(), arguments.begin(), arguments.end());
    auto child = systemProcessLauncher().startProgram(self, childArguments, directory);
    check(child != nullptr, "startProgram starts a program");
    if (child != nullptr) {
        check(child->waitFor(20000), "the started program ends");
        std::string expected;
        for (const std::string& argument : arguments) {
            expected += std::to_string(argument.size()) + ":" + argument + "\n";
        }
        std::string actual = readFile(outFile);
        check(actual == expected, "every argument arrives as one argument, unchanged", actual);
    }
    DeleteFileA(outFile.c_str());

    auto sleeper = systemProcessLauncher().startProgram(self, {"sleep", "1500"}, "");
    check(sleeper != nullptr, "startProgram with the inherited working directory");
    if (sleeper != nullptr) {
        check(!sleeper->waitFor(100), "waitFor ends at its limit while the process runs");
        DWORD started = GetTickCount();
        sleeper->wait();
        check(GetTickCount() - started >= 500, "wait returns when the process has ended");
    }

    check(systemProcessLauncher().startScript(ScriptKind::Shutdown,
                                              directory + "no such script.bat",
                                              directory) == nullptr,
          "a missing script cannot be started");
    check(systemProcessLauncher().startProgram(directory + "missing.exe", {"x"}, directory) ==
              nullptr,
          "a missing program cannot be started");
    check(std::strcmp(shutdownScriptName(), "doshutdown.bat") == 0, "script name");
    check(std::strcmp(drillScriptName(), "dodrill.bat") == 0, "drill script name");
}

// Waits up to two seconds for bytes to arrive on the socket.
bool waitForPending(StreamSocket& socket) {
    for (int i = 0; i < 200; ++i) {
        if (socket.hasPendingData()) return true;
        Sleep(10);
    }
    return false;
}

void checkSockets(std::uint16_t port) {
    SocketApi& senderApi = systemSocketApi(NetworkRole::Sender);
    SocketApi& api = systemSocketApi(NetworkRole::Agent);
    check(senderApi.startup(), "the socket library starts as version 1.0");
    check(api.startup(), "the socket library starts as version 2.0");

    auto listener = api.createListenSocket();
    check(listener != nullptr && listener->bind(port) && listener->listen(1) &&
              listener->setReceiveTimeout(300),
          "listener set up");
    if (listener == nullptr) {
        return;
    }
    auto occupier = api.createListenSocket();
    check(occupier != nullptr && !occupier->bind(port), "a second bind to a listened port fails");
    // 10048 is WSAEADDRINUSE; its text is the system's, whatever its language.
    const SocketFailure reason = occupier != nullptr ? occupier->lastFailure() : SocketFailure{};
    check(reason.number == 10048 && !reason.text.empty() && reason.text.back() != '\n',
          "the failed bind gives its reason, WSAEADDRINUSE with the system's text",
          std::to_string(reason.number) + " \"" + reason.text + "\"");
    std::printf("bind's reason: %s (%d)\n", reason.text.c_str(), reason.number);

    auto client = api.createClientSocket();
    check(client != nullptr &&
              client->connect("127.0.0.1", port, 2000) == ConnectOutcome::Connected,
          "client connects to the listener");
    auto accepted = listener->accept();
    check(accepted != nullptr, "accept returns the connection");
    if (client == nullptr || accepted == nullptr) {
        return;
    }
    std::string peer;
    std::string local;
    std::uint16_t peerPort = 0;
    std::uint16_t localPort = 0;
    bool known = accepted->peerAddress(peer, peerPort) && client->localAddress(local, localPort);
    check(
        known && peer == "127.0.0.1" && peerPort == localPort && peerPort != 0,
        "peer address and port in host order",
        peer + ":" + std::to_string(peerPort) + " for " + local + ":" + std::to_string(localPort));

    char buffer[16];
    DWORD started = GetTickCount();
    int received = accepted->receive(buffer, sizeof(buffer));
    DWORD waited = GetTickCount() - started;
    check(received == -1 && waited >= 200 && waited < 3000,
          "an accepted socket carries the listener's receive timeout",
          std::to_string(received) + " after " + std::to_string(waited) + " ms");

    check(client->send("NPS\0", 4) == 4, "send");
    received = accepted->receive(buffer, sizeof(buffer));
    check(received == 4 && std::memcmp(buffer, "NPS\0", 4) == 0, "receive");
    check(!accepted->hasPendingData(), "nothing pending once read");
    check(client->send("N", 1) == 1 && waitForPending(*accepted), "bytes sent are pending");
    check(accepted->receive(buffer, sizeof(buffer)) == 1, "pending bytes are received");

    // An abort from another thread wakes a receive that would wait for ten seconds, and every
    // later receive fails at once; the socket is still open for its owner to close.
    accepted->setReceiveTimeout(10000);
    int woken = 0;
    DWORD wokenAfter = 0;
    std::thread waiter([&] {
        DWORD begun = GetTickCount();
        char byte;
        woken = accepted->receive(&byte, 1);
        wokenAfter = GetTickCount() - begun;
    });
    Sleep(200);
    accepted->abort();
    waiter.join();
    check(woken == -1 && wokenAfter < 5000, "abort wakes a waiting receive",
          std::to_string(woken) + " after " + std::to_string(wokenAfter) + " ms");
    DWORD begun = GetTickCount();
    check(accepted->receive(buffer, sizeof(buffer)) == -1 && GetTickCount() - begun < 5000,
          "a receive after abort fails at once");

    check(accepted->shutdownBoth(), "shutdown");
    check(client->receive(buffer, sizeof(buffer)) == 0, "the peer sees the end");
    check(accepted->close() && !accepted->close(), "close once, then close fails");
    check(client->close(), "client close");

    // With the listener closed nothing listens on the port, so the connect is refused.
    listener->close();
    auto refused = api.createClientSocket();
    started = GetTickCount();
    check(refused != nullptr &&
              refused->connect("127.0.0.1", port, 5000) == ConnectOutcome::Refused,
          "a refused connect is reported as refused");
    check(GetTickCount() - started < 4500, "a refused connect fails before its limit");
    auto invalid = api.createClientSocket();
    check(invalid != nullptr &&
              invalid->connect("not an address", port, 1000) == ConnectOutcome::BadAddress,
          "an address that is no IPv4 text is not connected");

    // A listener closed on another thread ends the accept that waits on it.
    auto waiting = api.createListenSocket();
    bool ready = waiting != nullptr && waiting->bind(port) && waiting->listen(1);
    check(ready, "second listener set up");
    if (ready) {
        std::shared_ptr<ListenSocket> shared = waiting;
        bool threadStarted = startDetachedThread(
            [shared] {
                sleepMilliseconds(300);
                shared->close();
            },
            64 * 1024);
        check(threadStarted, "a detached thread with a small stack starts");
        started = GetTickCount();
        auto none = waiting->accept();
        waited = GetTickCount() - started;
        check(none == nullptr && waited >= 200 && waited < 5000,
              "close on another thread ends a waiting accept", std::to_string(waited) + " ms");
    }
    check(api.cleanup() && senderApi.cleanup(), "each start is released");
}

void checkConsole() {
    // "エラー" in UTF-8 becomes its three code page 932 characters; ASCII stays as it is.
    check(toConsoleEncoding("\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC: bind") ==
              "\x83\x47\x83\x89\x81\x5B: bind",
          "UTF-8 to code page 932");
    std::uint32_t first = tickCount();
    sleepMilliseconds(100);
    std::uint32_t elapsed = tickCount() - first;
    check(elapsed >= 80 && elapsed < 2000, "tick count and sleep", std::to_string(elapsed));
}

void checkThreads() {
    JoinableThread thread;
    std::atomic<bool> ran{false};
    check(thread.start([&ran] { ran.store(true); }) == 0, "a joinable thread starts");
    thread.join();
    check(ran.load(), "join waits for the thread's end");

    // A stack that the address space cannot hold: the failure comes back as a Win32 error code,
    // which the service manager shows, not as a C library errno value.
    JoinableThread impossible;
    const std::uint32_t error =
        impossible.start([] {}, static_cast<std::size_t>(-1) / 2 + 1);
    check(error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
              error == ERROR_COMMITMENT_LIMIT || error == ERROR_INVALID_PARAMETER,
          "a thread that cannot be made reports a Win32 error code", std::to_string(error));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "echo-args") == 0) {
        return echoArguments();
    }
    if (argc == 3 && std::strcmp(argv[1], "sleep") == 0) {
        Sleep(static_cast<DWORD>(std::atoi(argv[2])));
        return 0;
    }
    if (argc != 3 || std::strcmp(argv[1], "run") != 0) {
        std::fprintf(stderr, "usage: platform_check run PORT\n");
        return 2;
    }
    checkConsole();
    checkThreads();
    checkProcesses();
    checkSockets(static_cast<std::uint16_t>(std::atoi(argv[2])));
    std::printf("%d failures\n", gFailures);
    return gFailures == 0 ? 0 : 1;
}
