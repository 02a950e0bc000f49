// Recording fakes of the shutdown calls and message boxes. Nothing here ends a session.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "platform/shutdown_calls.h"

namespace vostrel::fakes {

// Records every call in one log, in the form "enable privilege", "InitiateSystemShutdown
// delay=10 force=0 reboot=0", "ExitWindowsEx 13", "disable privilege".
class FakeShutdownCalls : public platform::ShutdownCalls {
public:
    explicit FakeShutdownCalls(std::vector<std::string>& log) : log_(log) {}

    // A failure forced on a call, by its first word ("enable", "InitiateSystemShutdown",
    // "ExitWindowsEx"), with the error code it leaves.
    std::map<std::string, std::uint32_t> failures;
    bool privilegeEnabled = false;

    bool setShutdownPrivilege(bool enabled, std::uint32_t& error) override {
        log_.push_back(enabled ? "enable privilege" : "disable privilege");
        if (failed(enabled ? "enable" : "disable", error)) return false;
        privilegeEnabled = enabled;
        return true;
    }
    bool initiateShutdown(std::uint32_t delaySeconds, bool forceAppsClosed, bool reboot,
                          std::uint32_t& error) override {
        log_.push_back("InitiateSystemShutdown delay=" + std::to_string(delaySeconds) +
                       " force=" + std::to_string(forceAppsClosed) +
                       " reboot=" + std::to_string(reboot));
        return !failed("InitiateSystemShutdown", error);
    }
    bool exitWindows(std::uint32_t flags, std::uint32_t& error) override {
        log_.push_back("ExitWindowsEx " + std::to_string(flags));
        return !failed("ExitWindowsEx", error);
    }

private:
    bool failed(const std::string& call, std::uint32_t& error) {
        auto found = failures.find(call);
        if (found == failures.end()) return false;
        error = found->second;
        return true;
    }

    std::vector<std::string>& log_;
};

// Records each box in the same log as "box CAPTION | TEXT"; the usage box as "box Usage" with
// its text kept apart.
class FakeMessageBoxes : public platform::MessageBoxes {
public:
    explicit FakeMessageBoxes(std::vector<std::string>& log) : log_(log) {}

    std::string lastText;

    void show(const std::string& caption, const std::string& text) override {
        lastText = text;
        log_.push_back(caption == "Usage" ? "box Usage" : "box " + caption + " | " + text);
    }

private:
    std::vector<std::string>& log_;
};

}  // namespace vostrel::fakes
