// Drives the service control manager for the Wine tests, which need controls (pause, continue,
// interrogate, user codes) and status fields that Wine's own "sc" cannot give.
//
//   svcctl create NAME "BINARY PATH WITH ARGUMENTS"   own process, demand start
//   svcctl start NAME
//   svcctl control NAME CODE        ControlService with any code (1 stop, 2 pause, ...)
//   svcctl query NAME
//   svcctl wait NAME STATE TIMEOUT_MS
//   svcctl delete NAME
//   svcctl startpause NAME TIMEOUT_MS
//                                   StartService, then pause the service the moment that
//                                   QueryServiceStatus first reports RUNNING
//
// Every command prints one line of key=value pairs, always with ok=0/1 and error=<code>, and
// exits 0 on success, 1 on failure, 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void printStatus(const SERVICE_STATUS& status) {
    std::printf(
        " state=%lu win32_exit=%lu specific_exit=%lu checkpoint=%lu wait_hint=%lu "
        "accepted=%lu",
        static_cast<unsigned long>(status.dwCurrentState),
        static_cast<unsigned long>(status.dwWin32ExitCode),
        static_cast<unsigned long>(status.dwServiceSpecificExitCode),
        static_cast<unsigned long>(status.dwCheckPoint),
        static_cast<unsigned long>(status.dwWaitHint),
        static_cast<unsigned long>(status.dwControlsAccepted));
}

int finish(bool ok, DWORD error) {
    std::printf(" ok=%d error=%lu\n", ok ? 1 : 0, static_cast<unsigned long>(error));
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// Closes a service manager handle when it leaves scope.
class Handle {
public:
    explicit Handle(SC_HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_;
};

bool parseNumber(const char* text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 0);
    return end != text && *end == '\0';
}

int usage() {
    std::fprintf(stderr,
                 "usage: svcctl create NAME BINPATH | start NAME | control NAME CODE |\n"
                 "              query NAME | wait NAME STATE TIMEOUT_MS | delete NAME |\n"
                 "              startpause NAME TIMEOUT_MS\n");
    return 2;
}

int run(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const char* command = argv[1];
    const char* name = argv[2];
    std::printf("command=%s service=%s", command, name);

    bool creating = std::strcmp(command, "create") == 0;
    Handle manager(OpenSCManagerA(nullptr, nullptr,
                                  creating ? SC_MANAGER_CREATE_SERVICE : SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) {
        return finish(false, GetLastError());
    }

    if (creating) {
        if (argc != 4) {
            return usage();
        }
        Handle service(CreateServiceA(manager.get(), name, name, SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, argv[3], nullptr, nullptr, nullptr,
                                      nullptr, nullptr));
        return finish(service.get() != nullptr, service.get() ? 0 : GetLastError());
    }

    Handle service(OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS));
    if (service.get() == nullptr) {
        return finish(false, GetLastError());
    }

    if (std::strcmp(command, "start") == 0 && argc == 3) {
        BOOL ok = StartServiceA(service.get(), 0, nullptr);
        return finish(ok, ok ? 0 : GetLastError());
    }
    if (std::strcmp(command, "delete") == 0 && argc == 3) {
        BOOL ok = DeleteService(service.get());
        return finish(ok, ok ? 0 : GetLastError());
    }
    if (std::strcmp(command, "query") == 0 && argc == 3) {
        SERVICE_STATUS status{};
        BOOL ok = QueryServiceStatus(service.get(), &status);
        DWORD error = ok ? 0 : GetLastError();
        printStatus(status);
        return finish(ok, error);
    }
    if (std::strcmp(command, "control") == 0 && argc == 4) {
        unsigned long code = 0;
        if (!parseNumber(argv[3], code)) {
            return usage();
        }
        // ControlService fills the status also when the control is refused with one of the
        // errors that the service state explains (1052, 1061, 1062).
        SERVICE_STATUS status{};
        BOOL ok = ControlService(service.get(), code, &status);
        DWORD error = ok ? 0 : GetLastError();
        std::printf(" code=%lu", code);
        printStatus(status);
        return finish(ok, error);
    }
    if (std::strcmp(command, "startpause") == 0 && argc == 4) {
        unsigned long timeout = 0;
        if (!parseNumber(argv[3], timeout)) {
            return usage();
        }
        if (!StartServiceA(service.get(), 0, nullptr)) {
            return finish(false, GetLastError());
        }
        // No sleep between the looks: the pause must follow RUNNING as closely as the manager
        // allows, before the service's worker has finished its start-up.
        DWORD started = GetTickCount();
        SERVICE_STATUS status{};
        for (;;) {
            if (!QueryServiceStatus(service.get(), &status)) {
                DWORD error = GetLastError();
                printStatus(status);
                return finish(false, error);
            }
            if (status.dwCurrentState == SERVICE_RUNNING) {
                break;
            }
            if (GetTickCount() - started >= timeout) {
                printStatus(status);
                return finish(false, WAIT_TIMEOUT);
            }
        }
        DWORD running = GetTickCount() - started;
        BOOL ok = ControlService(service.get(), SERVICE_CONTROL_PAUSE, &status);
        DWORD error = ok ? 0 : GetLastError();
        std::printf(" running_ms=%lu paused_ms=%lu", static_cast<unsigned long>(running),
                    static_cast<unsigned long>(GetTickCount() - started));
        printStatus(status);
        return finish(ok, error);
    }
    if (std::strcmp(command, "wait") == 0 && argc == 5) {
        unsigned long wanted = 0;
        unsigned long timeout = 0;
        if (!parseNumber(argv[3], wanted) || !parseNumber(argv[4], timeout)) {
            return usage();
        }
        DWORD started = GetTickCount();
        SERVICE_STATUS status{};
        for (;;) {
            if (!QueryServiceStatus(service.get(), &status)) {
                DWORD error = GetLastError();
                printStatus(status);
                return finish(false, error);
            }
            DWORD elapsed = GetTickCount() - started;
            if (status.dwCurrentState == wanted || elapsed >= timeout) {
                std::printf(" elapsed_ms=%lu", static_cast<unsigned long>(elapsed));
                printStatus(status);
                return finish(status.dwCurrentState == wanted,
                              status.dwCurrentState == wanted ? 0 : WAIT_TIMEOUT);
            }
            Sleep(50);
        }
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
