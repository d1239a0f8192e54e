#include "WendroHostKit/Daemon/FileCredentialStore.hpp"

#include "WendroConnectorKit/StoreTestSupport.hpp"

#include "Support/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace wendro {
namespace {

using storetest::modeOf;
using storetest::readFile;
using storetest::TempFolder;
using storetest::writeFile;

RelayCredentials sample() {
    return {.relayURL = *URL::parse("https://relay.example/base"),
            .agentId = "a1",
            .agentToken = "t",
            .pairId = "p",
            .pairKey = "k",
            .offerKey = std::nullopt};
}

TEST(FileCredentialStore, SaveLoadAndRemove) {
    TempFolder tmp;
    FileCredentialStore store((tmp / "cfg/wendro/credentials.json").string());
    EXPECT_EQ(store.load(), CredentialLoad{CredentialLoad::Unpaired{}});
    EXPECT_TRUE(store.remove());
    store.save(sample());
    EXPECT_EQ(modeOf(tmp / "cfg/wendro"), 0700u);
    EXPECT_EQ(modeOf(store.fileURL()), 0600u);
    EXPECT_EQ(readFile(store.fileURL()),
              R"({"agentId":"a1","agentToken":"t","pairId":"p","pairKey":"k","relayURL":"https://relay.example/base"})");
    writeFile(store.fileURL(),
              R"({"relayURL":"https:\/\/relay.example\/base","agentId":"a1","agentToken":"t","pairId":"p","pairKey":"k"})");
    EXPECT_EQ(store.load(), CredentialLoad{sample()});  // files of earlier versions read the same
    EXPECT_EQ(store.load(), CredentialLoad{sample()});
    RelayCredentials bare{.relayURL = *URL::parse("https://r"), .agentId = "a", .agentToken = "t"};
    store.save(bare);
    EXPECT_EQ(readFile(store.fileURL()).find("pair"), std::string::npos);
    EXPECT_EQ(store.load(), CredentialLoad{bare});
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "cfg/wendro"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".credentials-"));
    EXPECT_TRUE(store.remove());
    EXPECT_EQ(store.load(), CredentialLoad{CredentialLoad::Unpaired{}});
}

TEST(FileCredentialStore, DamagedOrUnreadableFilesFailWithoutChange) {
    TempFolder tmp;
    auto path = (tmp / "credentials.json").string();
    FileCredentialStore store(path);
    for (std::string text : {"{}", "plain text"}) {
        writeFile(path, text);
        auto load = store.load();
        auto failed = std::get_if<CredentialLoad::Failed>(&load.value);
        ASSERT_TRUE(failed) << text;
        EXPECT_TRUE(failed->message.starts_with(path + " 已损坏：")) << failed->message;
        EXPECT_EQ(readFile(path), text);
    }
    std::filesystem::remove(path);
    std::filesystem::create_directories(path);
    auto load = store.load();
    auto failed = std::get_if<CredentialLoad::Failed>(&load.value);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->message.starts_with("读不了 " + path + "：")) << failed->message;
}

TEST(FileCredentialStore, RemoveReportsAFileThatStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    TempFolder tmp;
    FileCredentialStore store((tmp / "locked/credentials.json").string());
    store.save(sample());
    ::chmod((tmp / "locked").c_str(), 0755);
    ::chmod(tmp.path().c_str(), 0755);
    // Another user cannot unlink in root's folder.
    EXPECT_EQ(testsupport::forkAsNobody([&] { return std::string(store.remove() ? "y" : "n"); }), "n");
    EXPECT_TRUE(std::filesystem::exists(store.fileURL()));
}

TEST(FileCredentialStore, FailedSaveKeepsTheOldFile) {
    TempFolder tmp;
    writeFile(tmp / "notafolder", "x");
    FileCredentialStore blocked((tmp / "notafolder/credentials.json").string());
    EXPECT_THROW(blocked.save(sample()), std::system_error);
    EXPECT_EQ(readFile(tmp / "notafolder"), "x");
}

}  // namespace
}  // namespace wendro
