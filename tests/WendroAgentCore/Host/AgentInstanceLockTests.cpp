#include "WendroAgentCore/Host/AgentInstanceLock.hpp"

#include "WendroAgentCore/Relay/CredentialStore.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace wendro {
namespace {

TEST(AgentInstanceLock, HeldPortRefusesASecondLockUntilReleased) {
    AgentInstanceLock first(0);
    ASSERT_NE(first.port(), 0);
    EXPECT_NE(::fcntl(first.descriptor(), F_GETFD) & FD_CLOEXEC, 0);  // children never inherit it
    try {
        AgentInstanceLock second(first.port());
        FAIL() << "second lock acquired";
    } catch (const AgentInstanceLock::Failure& failure) {
        EXPECT_EQ(failure.kind, AgentInstanceLock::Failure::Kind::alreadyRunning);
        EXPECT_STREQ(failure.what(), "另一个 Wendro 已在运行，或本机端口被占用。请先退出改名前的旧版应用或其他实例，再重试。");
    }
    auto port = first.port();
    first.release();
    first.release();
    EXPECT_EQ(first.descriptor(), -1);
    AgentInstanceLock again(port);
    EXPECT_EQ(again.port(), port);
}

TEST(UnconfiguredCredentialStore, HoldsNothingAndRefusesToSave) {
    UnconfiguredCredentialStore store;
    EXPECT_EQ(store.load(), CredentialLoad{CredentialLoad::Failed{"没有配置凭据存储"}});
    EXPECT_THROW(store.save(RelayCredentials{}), UnconfiguredCredentialStoreError);
    EXPECT_TRUE(store.remove());
}

}  // namespace
}  // namespace wendro
