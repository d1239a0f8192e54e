#include "WendroConnectors/Dsh/DshInstallation.hpp"

#include "WendroConnectorKit/AgentClientProtocol/AcpAgentSpec.hpp"
#include "WendroConnectors/Dsh/DshTestSupport.hpp"

#include "Support/Files.hpp"

#include <gtest/gtest.h>

#include <map>

namespace wendro {
namespace {

using testsupport::writeFile;
using dshtest::writeScript;
using testsupport::TempFolder;

std::optional<DshVersion> v(std::string_view text) { return DshVersion::parse(text); }

TEST(DshVersion, ParsesSemanticVersions) {
    EXPECT_EQ(v("1.2.3"), (DshVersion{1, 2, 3, {}}));
    EXPECT_EQ(v("1.2.3+build.7"), (DshVersion{1, 2, 3, {}}));
    EXPECT_EQ(v("1.2.3-rc.1"), (DshVersion{1, 2, 3, {"rc", "1"}}));
    EXPECT_EQ(v("01.2.3"), (DshVersion{1, 2, 3, {}}));
    for (std::string_view bad : {"1.2", "1.2.3.4", "1..3", "1.2.3-", "1.2.3-a..b", "v1.2.3", "1.-2.3", "", "1.2.x"}) {
        EXPECT_FALSE(v(bad)) << bad;
    }
    EXPECT_EQ(v("1.0.0")->description(), "1.0.0");
    EXPECT_EQ(v("1.0.0-rc.1+x")->description(), "1.0.0-rc.1");
}

TEST(DshVersion, OrdersByPrecedence) {
    // Semantic Versioning's own example chain, each below the next.
    const std::vector<std::string_view> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                                 "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                                 "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        EXPECT_LT(*v(chain[i]), *v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
        EXPECT_GT(*v(chain[i + 1]), *v(chain[i]));
    }
    EXPECT_LT(*v("22.15.0-nightly"), DshInstallation::minimumNodeVersion);
    EXPECT_FALSE(*v("22.15.0") < DshInstallation::minimumNodeVersion);
    EXPECT_EQ(*v("1.0.0-rc.01") <=> *v("1.0.0-rc.1"), std::strong_ordering::equal) << "leading zeros count as numbers";
}

// Versions by path from a table, counting the questions asked.
struct FakeVersions {
    std::map<std::string, std::string> versions;
    std::map<std::string, int> asked;
    DshInstallation::VersionOf function() {
        return [this](const std::string& path) -> std::optional<DshVersion> {
            ++asked[path];
            const auto found = versions.find(path);
            return found == versions.end() ? std::nullopt : DshVersion::parse(found->second);
        };
    }
};

void writeNpxCopy(const std::filesystem::path& cache, const std::string& entry, const std::string& name,
                  const std::string& version) {
    const auto folder = cache / entry / "node_modules/@deepseek-ai/dsh";
    writeFile(folder / "package.json", R"({"name":")" + name + R"(","version":")" + version + R"("})");
    writeFile(folder / "lib/bin.js", "");
}

TEST(DshInstallation, ABinaryWithoutASuitableNode) {
    TempFolder root("dsh-install");
    writeScript(root / "bin/dsh", "exit 0");
    writeScript(root / "bin/node", "echo v20.1.0");
    FakeVersions versions;
    versions.versions[(root / "bin/node").string()] = "20.1.0";
    DshInstallation::Detection detection;
    detection.locate = [&](std::string_view) { return std::optional((root / "bin/dsh").string()); };
    detection.nodeCandidates = std::vector<std::string>{};
    detection.versionOf = versions.function();
    const auto found = DshInstallation::detect(detection);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, DshInstallation::Kind::binary);
    EXPECT_EQ(found->executable, (root / "bin/dsh").string());
    EXPECT_FALSE(found->node);
    EXPECT_FALSE(found->version);
    EXPECT_EQ(found->acpArguments(), (std::vector<std::string>{"--profile", "acp"}));

    versions.versions[(root / "bin/node").string()] = "22.15.0";
    EXPECT_EQ(DshInstallation::detect(detection)->node, (root / "bin/node").string()) << "the node beside dsh comes first";
}

TEST(DshInstallation, TheNewestNpxCopyRunsUnderANewEnoughNode) {
    TempFolder root("dsh-install");
    const auto cache = root / "_npx";
    writeNpxCopy(cache, "a1", "@deepseek-ai/dsh", "0.9.0");
    writeNpxCopy(cache, "b2", "@deepseek-ai/dsh", "0.10.0");
    writeNpxCopy(cache, "c3", "@someone/else", "9.0.0");
    writeNpxCopy(cache, "d4", "@deepseek-ai/dsh", "0.10.0");
    writeFile(cache / "e5/node_modules/@deepseek-ai/dsh/package.json", R"({"name":"@deepseek-ai/dsh","version":"5.0.0"})");
    writeScript(root / "node", "exit 0");
    FakeVersions versions;
    versions.versions[(root / "node").string()] = "22.14.3";
    DshInstallation::Detection detection;
    detection.locate = [](std::string_view) { return std::optional<std::string>(); };
    detection.npxCache = cache.string();
    detection.nodeCandidates = std::vector<std::string>{(root / "node").string()};
    detection.versionOf = versions.function();
    EXPECT_FALSE(DshInstallation::detect(detection)) << "the package cannot run on node 22.14";

    versions.versions[(root / "node").string()] = "24.1.0";
    const auto found = DshInstallation::detect(detection);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, DshInstallation::Kind::npxCache);
    EXPECT_EQ(found->version, "0.10.0");
    EXPECT_EQ(found->executable, (root / "node").string());
    EXPECT_EQ(found->node, found->executable);
    const std::string bin = (cache / "b2/node_modules/@deepseek-ai/dsh/lib/bin.js").string();
    EXPECT_EQ(found->leadingArguments, std::vector<std::string>{bin}) << "equal versions keep the entry sorting first";
    EXPECT_EQ(found->acpArguments(), (std::vector<std::string>{bin, "--profile", "acp"}));

    const AcpAgentSpec spec = found->agentSpec("/home/u/.dsh");
    EXPECT_EQ(spec.id, "dsh");
    EXPECT_EQ(spec.name, "DeepSeek Harness");
    EXPECT_EQ(spec.executable, found->executable);
    EXPECT_EQ(spec.environment, (std::map<std::string, std::string>{{"DSH_HOME", "/home/u/.dsh"}}));
    EXPECT_EQ(spec.origin, AcpAgentSpec::Origin::manifest);
    const AcpAgentSpec none = DshInstallation::agentSpecWithoutProgram("/h");
    EXPECT_FALSE(none.executable);
    EXPECT_TRUE(none.arguments.empty());
    EXPECT_EQ(none.environment.at("DSH_HOME"), "/h");
}

TEST(DshInstallation, NodeChoiceSkipsLinksToOneFileAndOldNodes) {
    TempFolder root("dsh-install");
    writeScript(root / "old/node", "exit 0");
    writeScript(root / "real/node", "exit 0");
    std::filesystem::create_directories(root / "link");
    std::filesystem::create_symlink(root / "real/node", root / "link/node");
    FakeVersions versions;
    versions.versions[(root / "old/node").string()] = "22.15.0-nightly";
    versions.versions[(root / "link/node").string()] = "21.0.0";
    versions.versions[(root / "real/node").string()] = "22.15.0";
    const std::vector<std::string> candidates = {(root / "missing/node").string(), (root / "old/node").string(),
                                                 (root / "link/node").string(), (root / "real/node").string()};
    EXPECT_FALSE(DshInstallation::pickNode(candidates, versions.function()));
    EXPECT_EQ(versions.asked[(root / "real/node").string()], 0) << "the second path to one file is never asked";
    EXPECT_EQ(versions.asked[(root / "missing/node").string()], 0);
}

TEST(DshInstallation, VersionProbesOfRealPrograms) {
    TempFolder root("dsh-install");
    writeScript(root / "good", "echo v22.15.0");
    writeScript(root / "failing", "echo 24.0.0; exit 3");
    writeScript(root / "silent", "exit 0");
    writeScript(root / "slow", "exec sleep 300");
    writeScript(root / "counted", "echo x >> " + (root / "count").string() + "; echo 22.16.0");
    EXPECT_EQ(DshInstallation::probeVersion((root / "good").string()), v("22.15.0"));
    EXPECT_FALSE(DshInstallation::probeVersion((root / "failing").string()));
    EXPECT_FALSE(DshInstallation::probeVersion((root / "silent").string()));
    EXPECT_FALSE(DshInstallation::probeVersion((root / "missing").string()));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(DshInstallation::probeVersion((root / "slow").string()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100))
        << "stopped after 3 seconds, not at its end";

    EXPECT_EQ(DshInstallation::cachedVersion((root / "counted").string()), v("22.16.0"));
    EXPECT_EQ(DshInstallation::cachedVersion((root / "counted").string()), v("22.16.0"));
    EXPECT_EQ(testsupport::readFile(root / "count"), "x\n") << "the second question is answered from memory";
}

TEST(DshInstallation, PresenceAndTheProbeCache) {
    TempFolder root("dsh-install");
    EXPECT_FALSE(DshInstallation::isPresent(std::nullopt, (root / ".dsh").string()));
    writeFile(root / ".dsh/sessions", "");
    EXPECT_FALSE(DshInstallation::isPresent(std::nullopt, (root / ".dsh").string())) << "a file is no sessions folder";
    std::filesystem::remove(root / ".dsh/sessions");
    std::filesystem::create_directories(root / ".dsh/sessions");
    EXPECT_TRUE(DshInstallation::isPresent(std::nullopt, (root / ".dsh").string()));
    EXPECT_TRUE(DshInstallation::isPresent(DshInstallation{}, (root / "elsewhere").string()));

    int detections = 0;
    DshInstallationProbe probe([&]() -> std::optional<DshInstallation> {
        ++detections;
        return std::nullopt;
    });
    EXPECT_FALSE(probe.current());
    EXPECT_FALSE(probe.current());
    EXPECT_EQ(detections, 1);
    probe.refresh();
    EXPECT_EQ(detections, 2);
}

TEST(DshPaths, TheHomeFollowsDshHome) {
    EXPECT_EQ(DshPaths::homeFor(std::nullopt, "/home/u"), "/home/u/.dsh");
    EXPECT_EQ(DshPaths::homeFor("/srv/dsh/", "/home/u"), "/srv/dsh");
    EXPECT_EQ(DshPaths::homeFor("dsh", "/home/u"), "/home/u/.dsh");
    EXPECT_EQ(DshPaths::homeFor("", "/home/u"), "/home/u/.dsh");
}

TEST(DshPaths, PlacesBelowTheHome) {
    const DshPaths paths("/h/.dsh");
    EXPECT_EQ(paths.sessionsDirectory(), "/h/.dsh/sessions");
    EXPECT_EQ(paths.projectionCacheFile("s1"), "/h/.dsh/storages/session_projcache/sessions/s1.json");
    EXPECT_EQ(paths.credentialsFile(), "/h/.dsh/.credentials.yaml");
    for (std::string_view unsafe : {"../x", "a/b", "..", "", "-rf"}) EXPECT_FALSE(paths.projectionCacheFile(unsafe)) << unsafe;
}

}  // namespace
}  // namespace wendro
