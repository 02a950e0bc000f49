// The agent's diagnostic lines on the error stream and its fatal console message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/net.h"

namespace vostrel::diagnostics {

constexpr const char* kWsaStartupFailed = "エラー: WSAStartupの実行が失敗しました。";
constexpr const char* kSocketFailed = "エラー: socketの実行が失敗しました。";
constexpr const char* kWsaCleanupFailed = "エラー: WSACleanupの実行が失敗しました。";
constexpr const char* kBindFailed = "エラー: bindの実行が失敗しました。";
constexpr const char* kListenFailed = "エラー: listenの実行が失敗しました。";
constexpr const char* kSetsockoptFailed = "エラー: setsockoptの実行が失敗しました。";
constexpr const char* kThreadFailed = "エラー: スレッドを作成できません。";
constexpr const char* kShutdownFailed = "エラー: shutdownの実行が失敗しました。";
constexpr const char* kCloseSocketFailed = "エラー: closesocketの実行が失敗しました。";
constexpr const char* kDispatcherFailed = "StartServiceCtrlDispatcherでエラー発生";

// The line after kThreadFailed when the accept thread could not be started: the listener is up,
// but nothing takes its connections, so the agent ends with the code given.
inline std::string acceptThreadFailed(std::int32_t port, std::int32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return "the accept thread could not be started: nothing would take the connections on port " +
           std::to_string(port) + ", so the agent ends (service-specific code " + hex + ")";
}

// The system's reason for a failed step, the line that follows the step's own line: for
// instance "bind failed on port 7006: Address already in use (system error 98)". where is
// empty or begins with a blank.
inline std::string failureReason(const std::string& step, const std::string& where,
                                 const platform::SocketFailure& failure) {
    std::string line = step + " failed" + where + ": ";
    if (failure.number == 0 && failure.text.empty()) return line + "the system gave no reason";
    line += failure.text.empty() ? std::string("no text for it") : failure.text;
    return line + " (system error " + std::to_string(failure.number) + ")";
}

}  // namespace vostrel::diagnostics
