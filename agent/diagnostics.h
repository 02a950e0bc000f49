// The agent's diagnostic lines on the error stream and its fatal console message.
#pragma once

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

}  // namespace vostrel::diagnostics
