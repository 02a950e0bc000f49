/*
 * Composes one line from the service state, the port and the last command and script, and passes
 * it to the announcer. Each event method takes the lock, changes its field and calls announce(),
 * which sends the line only if it differs from the last one sent; serving() instead sends it once,
 * as readiness. The announcer is called with the lock held, which keeps lines in the order of the
 * changes, so it must not call back into this object.
 */
#include "agent/status_line.h"

#include <cctype>
#include <utility>

#include "agent/event_reporting.h"

namespace vostrel {

namespace {

// An event's text as one phrase: without the product word that opens it and the full stop and
// line break that end it ("CMD OK (from 192.0.2.7)").
std::string outcomePhrase(EventCode outcome, const std::string& peer) {
    std::string text = expandMessage(eventWithText(outcome).messageText, peer.c_str());
    const std::string product = "Vostrel ";
    if (text.compare(0, product.size(), product) == 0) text.erase(0, product.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

void StatusLine::stateReported(platform::ServiceState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    announce();
}

void StatusLine::serving(std::int32_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (serving_) return;
    serving_ = true;
    port_ = port;
    // Recorded as sent, so that a following announce() does not repeat the same line as a status.
    sent_ = compose();
    announcer_.ready(sent_);
}

void StatusLine::commandAnswered(EventCode outcome, const std::string& peer) {
    // Taken before the lock, so that fetching the time holds up no other caller. Without a time
    // function it stays empty.
    const std::string when = localTime_ ? localTime_() : std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    lastCommand_ = "last command " + when + ", " + outcomePhrase(outcome, peer);
    announce();
}

void StatusLine::scriptNoted(const std::string& phrase) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastScript_ = phrase;
    announce();
}

void StatusLine::announce() {
    std::string line = compose();
    if (line == sent_) return;
    sent_ = std::move(line);
    announcer_.status(sent_);
}

std::string StatusLine::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return compose();
}

std::string StatusLine::compose() const {
    using platform::ServiceState;
    if (state_ == ServiceState::StopPending) return "Stopping";
    if (state_ == ServiceState::Stopped) return "Stopped";
    // The worker may be serving before the service main has reported the running state.
    std::string line;
    if (state_ == ServiceState::PausePending || state_ == ServiceState::Paused) {
        line = "Paused (commands are still served); ";
    }
    if (serving_) {
        line += "listening on port " + std::to_string(port_) + "; " +
                (lastCommand_.empty() ? std::string("no command yet") : lastCommand_);
        if (!lastScript_.empty()) line += "; " + lastScript_;
    } else {
        line += "starting";
    }
    // The line cannot be empty here, as both branches above add text. A lone "starting" becomes
    // "Starting"; after "Paused" it stays in lower case.
    line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    return line;
}

}  // namespace vostrel
