// The signals that stand for the service controls on POSIX hosts, shared by the dispatcher,
// which takes them, and the process launcher, which keeps them away from the agent's children.
#pragma once

#include <signal.h>

namespace vostrel::platform {

// Pause and continue (SIGUSR1, SIGUSR2). "systemctl kill" sends a signal to every process of
// the unit unless told otherwise, the shutdown script and its children included, whose default
// action for them is to end. The agent therefore ignores them while it keeps them blocked: a
// blocked signal is never discarded, so the dispatcher still takes them with sigtimedwait(),
// and children inherit the ignore through exec (a shell cannot even undo an ignore it started
// with; a blocked mask would not do, since the shell clears it for what it runs), so a pause
// cannot end a running script.
inline sigset_t pauseContinueSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    return signals;
}

// Every signal the dispatcher takes: stop (SIGTERM, SIGINT), pause and continue, and SIGHUP,
// which would otherwise end the agent without its stop being recorded.
inline sigset_t serviceControlSignals() {
    sigset_t signals = pauseContinueSignals();
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace vostrel::platform
