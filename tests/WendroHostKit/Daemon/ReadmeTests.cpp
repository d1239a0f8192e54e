// The README against the program: the files it says the daemon keeps are the files of the
// daemon's own path table and those a paired daemon leaves on disk, and the texts it quotes are
// the program's.
#include "WendroConnectorKit/AgentClientProtocol/AcpSessionArchive.hpp"
#include "WendroConnectorKit/TaskStore/ProjectDismissals.hpp"
#include "WendroConnectorKit/TaskStore/TaskCutTurns.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Acp/AcpPaths.hpp"
#include "WendroConnectors/Claude/ClaudeDesktopSync.hpp"
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroConnectors/Dsh/DshInstallation.hpp"
#include "WendroAgentCore/Artifacts/ArtifactService.hpp"
#include "WendroAgentCore/Artifacts/MessageAttachmentUploader.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

std::string readme() {
    std::ifstream in(std::string(WENDRO_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string section(const std::string& text, const std::string& heading) {
    const auto start = text.find("\n## " + heading + "\n");
    EXPECT_NE(start, std::string::npos) << heading;
    if (start == std::string::npos) return {};
    const auto end = text.find("\n## ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The names in backticks.
std::vector<std::string> quotedNames(const std::string& text) {
    std::vector<std::string> names;
    const std::regex code("`([^`\\s]+)`");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

// The last component of a name that is a file of the daemon's (by its ending); none otherwise.
std::optional<std::string> fileNamed(std::string name) {
    while (name.ends_with('/')) name.pop_back();
    name = name.substr(name.rfind('/') + 1);
    static const std::regex file("[A-Za-z0-9*_-]+\\.(json|log|sock|pid|lock|sh|curlrc|service)");
    if (!std::regex_match(name, file)) return std::nullopt;
    return name;
}

std::string base(const std::string& path) { return fs::path(path).filename().string(); }

// The program's own names of the files it keeps.
std::set<std::string> pathTable() {
    const HostPaths paths = HostPaths::resolve({}, "/home/someone", 1000);
    std::set<std::string> names;
    for (const auto& file :
         {paths.lockFile(), paths.credentialsFile(), paths.settingsFile(), paths.pidFile(), paths.adminSocketPath(),
          paths.logFile(), paths.runsFile(), paths.updateCheckFile(), paths.unitFile()})
        names.insert(base(file));
    const HostFiles files = HostFiles::standard("/data", "/home/someone");
    for (const auto* file : {&files.artifacts, &files.phoneTasks, &files.autoApprove, &files.hiddenTasks, &files.worktrees,
                             &files.wendroWorktrees, &files.attachmentIndex, &files.attachmentInbox, &files.fileFetchIndex,
                             &files.workspaceReplayFloor, &files.workspaceUploads})
        if (*file) names.insert((*file)->filename().string());
    names.insert(files.relayAnswers.filename().string());
    for (const std::string& name :
         {std::string(TaskCutTurns::fileName), std::string(ProjectDismissals::fileName),
          std::string(AcpSessionArchive::fileName), base(DshPaths::sessionArchiveUnder("/data")),
          std::string(MessageAttachmentUploader::keyFileName), std::string(ClaudeHookInstaller::scriptFileName),
          std::string(ClaudeHookInstaller::socketFileName), std::string(LocalHookServer::defaultPortFileName),
          std::string(LocalHookServer::defaultSecretFileName), ClaudeDesktopSync::defaultLedgerURL().filename().string(),
          base(AcpPaths::under("/home/someone", "/data").socketPath), std::string("claude-mcp-*.json")})
        names.insert(name);
    return names;
}

// Every file under `folder`, by name, a Claude MCP configuration by its pattern.
void filesUnder(const fs::path& folder, std::set<std::string>& names) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_directory()) continue;
        std::string name = it->path().filename().string();
        if (name.starts_with("claude-mcp-") && name.ends_with(".json")) name = "claude-mcp-*.json";
        names.insert(name);
    }
}

TEST(Readme, TheFilesItNamesAreTheDaemonsOwn) {
    const std::string text = section(readme(), "Where the daemon keeps its files");
    std::set<std::string> named, fileNames;
    for (auto name : quotedNames(text)) {
        if (auto file = fileNamed(name)) fileNames.insert(*file);
        while (name.ends_with('/')) name.pop_back();
        named.insert(name.substr(name.rfind('/') + 1));
    }

    // What a paired daemon that ran a phone command leaves in its folders, beside its path table.
    DaemonHarness daemon;
    daemon.pairPhone();
    daemon.command({{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "codex"}, {"enabled", false}}}});
    std::set<std::string> kept;
    for (const auto& folder : {daemon.configFolder(), daemon.dataFolder(), daemon.root() / "run/wendro"})
        filesUnder(folder, kept);
    EXPECT_TRUE(kept.contains("relay-commands.log"));
    std::set<std::string> table = pathTable();
    table.insert(kept.begin(), kept.end());

    for (const auto& name : fileNames)
        EXPECT_TRUE(table.contains(name)) << "the README names " << name << ", which the program does not keep";
    for (const auto& name : table) EXPECT_TRUE(named.contains(name)) << "the README does not name " << name;
}

TEST(Readme, ThePreviewRefusalIsTheProgramsText) {
    const std::string refusal = ArtifactService::previewsRefusal(AgentToolOffer::thisHost());
    EXPECT_NE(readme().find("\"" + refusal + "\""), std::string::npos) << refusal;
}

// Every Chinese text the README quotes is one the program has.
TEST(Readme, ItsChineseTextsAreThePrograms) {
    std::string sources;
    for (const auto& entry : fs::recursive_directory_iterator(std::string(WENDRO_SOURCE_DIR) + "/src")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        sources += text.str();
    }
    const std::string text = readme();
    const std::regex quoted("\"([^\"\\n]*[\\x80-\\xff][^\"\\n]*)\"");
    std::size_t checked = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it) {
        std::string said = (*it)[1];
        for (const std::string& prefix : {std::string("✓ "), std::string("! ")})
            if (said.starts_with(prefix)) said = said.substr(prefix.size());
        EXPECT_NE(sources.find(said), std::string::npos) << "the README quotes a text the program does not have: " << said;
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace wendro::testing
