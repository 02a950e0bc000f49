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

#include "agent/agent_settings.h"
#include "agent/allowed_senders.h"
#include "agent/config_loader.h"
#include "install/common/service_operations.h"
#include "platform/file_rights.h"
#include "platform/firewall.h"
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
    // The recovery as last set: the actions as "restart/60000" or "none/0", the reset period,
    // and the flag for stops with an exit code (empty: never set).
    std::vector<std::string> recoveryActions;
    std::uint32_t recoveryResetSeconds = 0;
    std::optional<bool> recoveryOnNonCrashFailures;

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
        bool setRecoveryActions(const std::vector<platform::RecoveryAction>& actions,
                                std::uint32_t resetPeriodSeconds,
                                std::uint32_t& error) override {
            std::vector<std::string> written;
            std::string details = "reset " + std::to_string(resetPeriodSeconds);
            for (const auto& action : actions) {
                written.push_back(
                    (action.kind == platform::RecoveryAction::Kind::Restart ? "restart/"
                                                                            : "none/") +
                    std::to_string(action.delayMilliseconds));
                details += " " + written.back();
            }
            if (admin_.failed("ChangeServiceConfig2 FAILURE_ACTIONS", details, error)) {
                return false;
            }
            admin_.recoveryActions = written;
            admin_.recoveryResetSeconds = resetPeriodSeconds;
            return true;
        }
        bool setRecoveryOnNonCrashFailures(bool enabled, std::uint32_t& error) override {
            if (admin_.failed("ChangeServiceConfig2 FAILURE_ACTIONS_FLAG", enabled ? "1" : "0",
                              error)) {
                return false;
            }
            admin_.recoveryOnNonCrashFailures = enabled;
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

// The firewall's inbound rules by name, each with its program and its remote addresses ("" for
// any). A change that cannot run, or that its tool refuses, is forced by the call's name ("add"
// or "delete") with the outcome it gives.
class FakeFirewall : public platform::Firewall {
public:
    explicit FakeFirewall(CallLog& log) : log_(log) {}

    struct Rule {
        std::string program;
        std::string remoteAddresses;
    };
    std::multimap<std::string, Rule> rules;
    std::map<std::string, platform::FirewallOutcome> failures;

    platform::FirewallOutcome addInboundRule(const std::string& name,
                                             const std::string& programPath,
                                             const std::string& remoteAddresses) override {
        const std::string command = "add " + name + " " + programPath + " from " +
                                    (remoteAddresses.empty() ? "any" : remoteAddresses);
        log_.push_back("netsh " + command);
        if (failures.count("add") != 0) return failed("add", command);
        rules.insert({name, Rule{programPath, remoteAddresses}});
        return ran(command, 0);
    }

    platform::FirewallOutcome deleteInboundRules(const std::string& name,
                                                 const std::string& programPath) override {
        const std::string command = "delete " + name + " " + programPath;
        log_.push_back("netsh " + command);
        if (failures.count("delete") != 0) return failed("delete", command);
        int deleted = 0;
        for (auto it = rules.lower_bound(name); it != rules.upper_bound(name);) {
            if (it->second.program == programPath) {
                it = rules.erase(it);
                ++deleted;
            } else {
                ++it;
            }
        }
        // netsh ends with 1 when no rule matched.
        return ran(command, deleted > 0 ? 0 : 1);
    }

private:
    platform::FirewallOutcome ran(const std::string& command, int exitCode) {
        platform::FirewallOutcome outcome;
        outcome.ran = true;
        outcome.exitCode = exitCode;
        outcome.command = command;
        return outcome;
    }
    platform::FirewallOutcome failed(const std::string& call, const std::string& command) {
        platform::FirewallOutcome outcome = failures[call];
        outcome.command = command;
        return outcome;
    }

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
// The tools read and write the agent's Vostrel.conf as a file of that folder: a test that looks
// at it gives a folder that exists (ending with the path separator).
struct InstallRig {
    static constexpr const char* kFolder = "C:\\Program Files\\Vostrel\\";

    explicit InstallRig(std::string folder = kFolder) : folder_(std::move(folder)) {
        fileRights.files = {folder_ + "Vostrel.keys", folder_ + "Vostrelcmd.keys"};
        registry.keys[kEventLogParent];
    }

    static constexpr const char* kEventLogParent =
        "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System";
    static constexpr const char* kSourceKey =
        "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System\\Vostrel";

    std::string folder_;
    // The agent's Vostrel.conf as the tools read it: its ALLOWED_SENDERS= value (none: the key
    // is not set), and the problem of a file that cannot be read.
    std::optional<std::string> configuredSenders = std::string("192.0.2.10 192.0.2.11");
    std::string configurationProblem;
    CallLog log;
    FakeServiceAdmin services{log};
    FakeRegistry registry{log};
    FakeFileRights fileRights{log};
    FakeFirewall firewall{log};
    ConsoleScreen console;
    InstallHost host{services,
                     registry,
                     fileRights,
                     firewall,
                     [this](std::uint32_t milliseconds) {
                         log.push_back("Sleep " + std::to_string(milliseconds));
                     },
                     folder_,
                     ToolStreams{console.out, console.err},
                     [this](AgentSettings& settings, const std::string& path,
                            ConfigurationReport* report) {
                         log.push_back("load " + path);
                         if (configuredSenders) {
                             parseSenderList(configuredSenders->c_str(), false,
                                             settings.allowedSenders);
                             // The list stands on the file's first line.
                             if (report != nullptr) {
                                 report->opened = true;
                                 ConfigurationLine line;
                                 line.number = 1;
                                 line.text = "ALLOWED_SENDERS=" + *configuredSenders;
                                 line.key = ConfigKey::AllowedSenders;
                                 line.changedSetting = true;
                                 report->lines.push_back(line);
                             }
                         }
                         return configurationProblem;
                     }};
};

}  // namespace vostrel::fakes
