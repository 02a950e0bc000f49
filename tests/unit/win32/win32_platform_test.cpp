// The Winsock version that each program starts.
#include <gtest/gtest.h>

#include "platform/win32/winsock_startup.h"

namespace vostrel::platform {
namespace {

TEST(WinsockStartupTest, TheAgentGetsVersionTwoAndTheSenderVersionOne) {
    const struct {
        const char* name;
        NetworkRole role;
        WORD version;
    } cases[] = {
        {"agent", NetworkRole::Agent, MAKEWORD(2, 0)},
        {"sender", NetworkRole::Sender, MAKEWORD(1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WSADATA data{};
        ASSERT_EQ(startWinsock(c.role, data), 0);
        EXPECT_EQ(data.wVersion, c.version);
        EXPECT_EQ(WSACleanup(), 0);
    }
}

}  // namespace
}  // namespace vostrel::platform
