// The Windows service control manager's side of the agent. The manager's callbacks take no
// context argument, so the application and the dispatch name are kept in this file's globals;
// a process runs at most one dispatcher.
#include "platform/service_dispatch.h"

#include <windows.h>

#include <atomic>

#include "platform/win32/service_status.h"

namespace vostrel::platform {
namespace {

std::atomic<ServiceApplication*> gApplication{nullptr};
std::atomic<const char*> gDispatchName{nullptr};

class ServiceManagerChannel final : public ServiceStatusChannel {
public:
    bool registerControlHandler() override {
        SERVICE_STATUS_HANDLE handle =
            RegisterServiceCtrlHandlerA(gDispatchName.load(), controlHandler);
        handle_.store(handle);
        if (handle == nullptr) {
            lastError_ = GetLastError();
            return false;
        }
        return true;
    }

    bool setStatus(const ServiceStatusRecord& record) override {
        SERVICE_STATUS_HANDLE handle = handle_.load();
        if (handle == nullptr) {
            lastError_ = ERROR_INVALID_HANDLE;
            return false;
        }
        SERVICE_STATUS status = toServiceStatus(record);
        if (!SetServiceStatus(handle, &status)) {
            lastError_ = GetLastError();
            return false;
        }
        return true;
    }

    // The error is kept at the failing call, because the status reports run on two threads and
    // GetLastError of the reporting thread may be overwritten by the calls in between.
    std::uint32_t lastError() override { return lastError_.load(); }

private:
    static VOID WINAPI controlHandler(DWORD control) {
        ServiceApplication* application = gApplication.load();
        // The answer is for a sender who sees no state; the manager shows the reported ones.
        if (application != nullptr) {
            application->handleControl(toServiceControl(control));
        }
    }

    // Written by the service main, read by the service main and the control handler.
    std::atomic<SERVICE_STATUS_HANDLE> handle_{nullptr};
    std::atomic<std::uint32_t> lastError_{0};
};

class NoAnnouncer final : public ServiceAnnouncer {
public:
    void ready(const std::string&) override {}
    void status(const std::string&) override {}
};

// One channel for the process: it outlives the service main, so that a control handled while
// the service main returns still finds it.
ServiceManagerChannel gChannel;

VOID WINAPI serviceMainEntry(DWORD /*argc*/, LPSTR* /*argv*/) {
    // The arguments that the manager passes to the service main are not used by the agent.
    ServiceApplication* application = gApplication.load();
    if (application != nullptr) {
        application->serviceMain(gChannel);
    }
}

}  // namespace

void holdControlRequests() {}

void releaseControlRequests() {}

ServiceAnnouncer& systemServiceAnnouncer() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static NoAnnouncer* const announcer = new NoAnnouncer();
    return *announcer;
}

int serviceExitStatus() {
    return 0;
}

std::uint32_t runServiceDispatcher(const char* dispatchName, ServiceApplication& application) {
    gApplication.store(&application);
    gDispatchName.store(dispatchName);
    // The table is read by the manager while the dispatcher runs, and the name is not modified.
    SERVICE_TABLE_ENTRYA table[] = {
        {const_cast<LPSTR>(dispatchName), serviceMainEntry},
        {nullptr, nullptr},
    };
    if (!StartServiceCtrlDispatcherA(table)) {
        return GetLastError();
    }
    return 0;
}

}  // namespace vostrel::platform
