// A simulated service manager, registry and file-rights layer for the installation tools, and
// a console that shows their two streams as one screen would. Every call goes into one shared
// log, so that a test sees the order of service, registry and file calls and of the pauses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include "install/common/service_operations.h"
#include "platform/file_rights.h"
#include "platform/registry.h"
#include "platform/service_admin.h"

namespace vostrel::fakes {

using CallLog = std::vector<std::string>;

// System error codes as the service manager and the registry give them.
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidServiceControl = 1052;
constexpr std::uint32_t kServiceAlreadyRunning = 1056;
constexpr std::uint32_t kServiceDoesNotExist = 1060;
constexpr std::uint32_t kServiceCannotAcceptControl = 1061;
constexpr std::uint32_t kServiceNotActive = 1062;
constexpr std::uint32_t kServiceMarkedForDelete = 1072;
constexpr std::uint32_t kServiceExists = 1073;

// One service as the manager keeps it. A running service that accepts the stop request reports
// the stop-pending state; it has stopped when the stopRequestsWhileStopping-th request after
// that one arrives (at least 1; a negative count: it never stops), or when finishStopping() is
// called. A service marked for deletion disappears once it has stopped.
class FakeServiceAdmin : public platform::ServiceAdmin {
public:
    explicit FakeServiceAdmin(CallLog& log) : log_(log) {}

    bool exists = false;
    std::optional<platform::ServiceState> state = platform::ServiceState::Stopped;
    std::string commandLine;
    bool markedForDeletion = false;
    bool refusesStop = false;
    int stopRequestsWhileStopping = 2;
    // The statuses that the service reports to the queries after a successful start, one per
    // query, the last one repeated; empty: it runs at once.
    std::vector<platform::ServiceStatus> statusesAfterStart;
    // A failure forced on a call, by its name, with the error code it leaves.
    std::map<std::string, std::uint32_t> failures;
    int openHandles = 0;

    std::unique_ptr<platform::ServiceManagerHandle> openManager(std::uint32_t& error) override {
        if (failed("OpenSCManager", "", error)) return nullptr;
        return std::make_unique<Manager>(*this);
    }

    void finishStopping() { stopped(); }

    void installRunning() {
        exists = true;
        state = platform::ServiceState::Running;
        commandLine = "\"C:\\old\\Vostrel.exe\" -t:10 -p:5769";
    }

private:
    // Logs the call with its details; a failure forced on the call's name makes it fail.
    bool failed(const std::string& call, const std::string& details, std::uint32_t& error) {
        log_.push_back(details.empty() ? call : call + " " + details);
        auto found = failures.find(call);
        if (found == failures.end()) return false;
        error = found->second;
        return true;
    }

    void stopped() {
        state = platform::ServiceState::Stopped;
        if (markedForDeletion) exists = false;
    }

    class Service : public platform::ServiceHandle {
    public:
        explicit Service(FakeServiceAdmin& admin) : admin_(admin) { ++admin_.openHandles; }
        ~Service() override {
            admin_.log_.push_back("CloseServiceHandle service");
            --admin_.openHandles;
        }
        bool queryStatus(platform::ServiceStatus& status, std::uint32_t& error) override {
            if (admin_.failed("QueryServiceStatus", "", error)) return false;
            if (admin_.started_ && !admin_.statusesAfterStart.empty()) {
                const auto& script = admin_.statusesAfterStart;
                status = script[std::min(admin_.queriesAfterStart_++, script.size() - 1)];
                admin_.state = status.state;
                return true;
            }
            status = platform::ServiceStatus{};
            status.state = admin_.state;
            return true;
        }
        platform::StopRequestOutcome requestStop() override {
            platform::StopRequestOutcome outcome;
            // A forced failure is one that reports no status, like access denied.
            if (admin_.failed("ControlService stop", "", outcome.error)) return outcome;
            outcome.statusReported = true;
            if (admin_.state == platform::ServiceState::Stopped) {
                outcome.error = kServiceNotActive;
            } else if (admin_.state == platform::ServiceState::StopPending) {
                if (admin_.pendingRequests_ > 0 && --admin_.pendingRequests_ == 0) {
                    admin_.stopped();
                    outcome.error = kServiceNotActive;
                } else {
                    outcome.error = kServiceCannotAcceptControl;
                }
            } else if (admin_.refusesStop) {
                outcome.error = kInvalidServiceControl;
            } else {
                outcome.ok = true;
                admin_.state = platform::ServiceState::StopPending;
                admin_.pendingRequests_ = admin_.stopRequestsWhileStopping;
            }
            outcome.state = admin_.state;
            return outcome;
        }
        bool start(std::uint32_t& error) override {
            if (admin_.failed("StartService", "", error)) return false;
            if (admin_.markedForDeletion) {
                error = kServiceMarkedForDelete;
                return false;
            }
            if (admin_.state != platform::ServiceState::Stopped) {
                error = kServiceAlreadyRunning;
                return false;
            }
            admin_.state = admin_.statusesAfterStart.empty()
                               ? platform::ServiceState::Running
                               : admin_.statusesAfterStart.front().state;
            admin_.started_ = true;
            admin_.queriesAfterStart_ = 0;
            return true;
        }
        bool remove(std::uint32_t& error) override {
            if (admin_.failed("DeleteService", "", error)) return false;
            if (admin_.markedForDeletion) {
                error = kServiceMarkedForDelete;
                return false;
            }
            admin_.markedForDeletion = true;
            if (admin_.state == platform::ServiceState::Stopped) admin_.exists = false;
            return true;
        }

    private:
        FakeServiceAdmin& admin_;
    };

    class Manager : public platform::ServiceManagerHandle {
    public:
        explicit Manager(FakeServiceAdmin& admin) : admin_(admin) { ++admin_.openHandles; }
        ~Manager() override {
            admin_.log_.push_back("CloseServiceHandle manager");
            --admin_.openHandles;
        }
        std::unique_ptr<platform::ServiceHandle> createService(const std::string& name,
                                                               const std::string& displayName,
                                                               const std::string& commandLine,
                                                               std::uint32_t& error) override {
            if (admin_.failed("CreateService", name + " " + displayName + " " + commandLine,
                              error)) {
                return nullptr;
            }
            if (admin_.exists) {
                error = admin_.markedForDeletion ? kServiceMarkedForDelete : kServiceExists;
                return nullptr;
            }
            admin_.exists = true;
            admin_.state = platform::ServiceState::Stopped;
            admin_.commandLine = commandLine;
            return std::make_unique<Service>(admin_);
        }
        std::unique_ptr<platform::ServiceHandle> openService(const std::string& name,
                                                             std::uint32_t& error) override {
            if (admin_.failed("OpenService", name, error)) return nullptr;
            if (!admin_.exists) {
                error = kServiceDoesNotExist;
                return nullptr;
            }
            return std::make_unique<Service>(admin_);
        }

    private:
        FakeServiceAdmin& admin_;
    };

    CallLog& log_;
    int pendingRequests_ = 0;
    bool started_ = false;
    std::size_t queriesAfterStart_ = 0;
};

// Keys of the local machine hive by path, each with its values written as "TYPE data".
class FakeRegistry : public platform::Registry {
public:
    explicit FakeRegistry(CallLog& log) : log_(log) {}

    std::map<std::string, std::map<std::string, std::string>> keys;
    // A failure forced on a call, by its name ("RegSetValueEx" with the value's name), with the
    // error code it leaves.
    std::map<std::string, std::uint32_t> failures;
    int openKeys = 0;

    std::unique_ptr<platform::RegistryKey> createLocalMachineKey(const std::string& path,
                                                                 std::uint32_t& error) override {
        if (failed("RegCreateKeyEx", path, error)) return nullptr;
        keys[path];
        return std::make_unique<Key>(*this, path);
    }
    std::unique_ptr<platform::RegistryKey> openLocalMachineKey(const std::string& path,
                                                               std::uint32_t& error) override {
        if (failed("RegOpenKeyEx", path, error)) return nullptr;
        if (keys.count(path) == 0) {
            error = kFileNotFound;
            return nullptr;
        }
        return std::make_unique<Key>(*this, path);
    }

private:
    // Logs the call with its details; a failure forced on the call's name makes it fail.
    bool failed(const std::string& call, const std::string& details, std::uint32_t& error) {
        log_.push_back(call + " " + details);
        auto found = failures.find(call);
        if (found == failures.end()) return false;
        error = found->second;
        return true;
    }

    class Key : public platform::RegistryKey {
    public:
        Key(FakeRegistry& registry, std::string path) : registry_(registry), path_(std::move(path)) {
            ++registry_.openKeys;
        }
        ~Key() override {
            registry_.log_.push_back("RegCloseKey");
            --registry_.openKeys;
        }
        bool setExpandableString(const std::string& name, const std::string& value,
                                 std::uint32_t& error) override {
            return set(name, "REG_EXPAND_SZ " + value, error);
        }
        bool setNumber(const std::string& name, std::uint32_t value,
                       std::uint32_t& error) override {
            return set(name, "REG_DWORD " + std::to_string(value), error);
        }
        bool deleteSubkey(const std::string& name, std::uint32_t& error) override {
            if (registry_.failed("RegDeleteKey", name, error)) return false;
            if (registry_.keys.erase(path_ + "\\" + name) == 0) {
                error = kFileNotFound;
                return false;
            }
            return true;
        }

    private:
        bool set(const std::string& name, const std::string& typedValue, std::uint32_t& error) {
            if (registry_.failed("RegSetValueEx " + name, typedValue, error)) return false;
            registry_.keys[path_][name] = typedValue;
            return true;
        }

        FakeRegistry& registry_;
        std::string path_;
    };

    CallLog& log_;
};

// Files by path; those in `files` exist. A file whose rights were limited is in `limited`.
class FakeFileRights : public platform::FileRights {
public:
    explicit FakeFileRights(CallLog& log) : log_(log) {}

    std::set<std::string> files;
    std::set<std::string> limited;
    std::map<std::string, std::uint32_t> failures;  // by path

    platform::FileRightsResult limitToSystemAndAdministrators(const std::string& path,
                                                              std::uint32_t& error) override {
        log_.push_back("SetNamedSecurityInfo " + path);
        if (files.count(path) == 0) {
            error = kFileNotFound;
            return platform::FileRightsResult::Missing;
        }
        auto found = failures.find(path);
        if (found != failures.end()) {
            error = found->second;
            return platform::FileRightsResult::Failed;
        }
        limited.insert(path);
        return platform::FileRightsResult::Limited;
    }

private:
    CallLog& log_;
};

// Standard output and error as they appear on one console: output shows when it is flushed,
// error text when its stream is flushed, marked "[stderr] ". Text written to standard output
// but never flushed before an error line therefore shows after it, as on a real console when
// the output is a buffered file.
class ConsoleScreen {
public:
    ConsoleScreen() : out(&outBuffer_), err(&errBuffer_) {}

    std::ostream out;
    std::ostream err;

    // What the screen shows once the program has ended (and its output been flushed).
    std::string text() {
        out.flush();
        err.flush();
        return screen_;
    }

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(std::string& screen, std::string mark) : screen_(screen), mark_(std::move(mark)) {}

    protected:
        int_type overflow(int_type ch) override {
            if (ch != traits_type::eof()) pending_ += static_cast<char>(ch);
            return ch;
        }
        std::streamsize xsputn(const char* data, std::streamsize count) override {
            pending_.append(data, static_cast<std::size_t>(count));
            return count;
        }
        int sync() override {
            if (!pending_.empty()) screen_ += mark_ + pending_;
            pending_.clear();
            return 0;
        }

    private:
        std::string& screen_;
        std::string mark_;
        std::string pending_;
    };

    std::string screen_;
    Buffer outBuffer_{screen_, ""};
    Buffer errBuffer_{screen_, "[stderr] "};
};

// What tools prints for any command line but its two words.
constexpr const char* kToolsUsageText =
    "USAGE:\n"
    "    tools [install]\n"
    "    tools remove\n"
    "      install---------Install a service.(adds it to the registry).\n"
    "      remove----------Remove a service.(from the registry).\n";

// A complete host for the tools over the fakes, installed in a folder whose path holds a blank.
struct InstallRig {
    static constexpr const char* kFolder = "C:\\Program Files\\Vostrel\\";

    InstallRig() {
        fileRights.files = {std::string(kFolder) + "Vostrel.keys",
                            std::string(kFolder) + "Vostrelcmd.keys"};
        registry.keys[kEventLogParent];
    }

    static constexpr const char* kEventLogParent =
        "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System";
    static constexpr const char* kSourceKey =
        "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System\\Vostrel";

    CallLog log;
    FakeServiceAdmin services{log};
    FakeRegistry registry{log};
    FakeFileRights fileRights{log};
    ConsoleScreen console;
    InstallHost host{services,
                     registry,
                     fileRights,
                     [this](std::uint32_t milliseconds) {
                         log.push_back("Sleep " + std::to_string(milliseconds));
                     },
                     kFolder,
                     ToolStreams{console.out, console.err}};
};

}  // namespace vostrel::fakes
