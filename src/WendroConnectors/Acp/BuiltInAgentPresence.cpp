#include "WendroConnectors/Acp/BuiltInAgentPresence.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroConnectors/Claude/ClaudePaths.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"
#include "WendroConnectors/Dsh/DshInstallation.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace wendro {

namespace {

using Status = ConnectorInfo::Status;

bool folderExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Texts name folders without a final slash.
std::string plain(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Without its program no task can start, whatever else is there.
ConnectorProbe found(Status status = Status::ok, std::optional<std::string> error = std::nullopt, bool program = true) {
    return ConnectorProbe{true, status, std::move(error), program};
}

ConnectorProbe readOnly(std::string error) { return found(Status::degraded, std::move(error), false); }

ConnectorProbe missing(std::string error) { return ConnectorProbe{false, Status::degraded, std::move(error), false}; }

}  // namespace

BuiltInAgentSuppliers BuiltInAgentSuppliers::standard() { return standard(FileSystemAccess::standard()); }

BuiltInAgentSuppliers BuiltInAgentSuppliers::standard(const FileSystemAccess& fs) {
    const FileSystemAccess* view = &fs;
    auto under = [view](std::string relative) {
        return [view, relative] { return PlatformPath::join(view->homeDirectory(), relative); };
    };
    auto claudeHome = [view] {
        const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
        return ClaudePaths::claudeHomeFor(configured ? std::optional<std::string>(configured) : std::nullopt,
                                          view->homeDirectory());
    };
    BuiltInAgentSuppliers s;
    s.codexHome = under(".codex");
    s.codexExecutable = [view] { return CodexPaths::findExecutable(*view); };
    s.claudeHome = [claudeHome] { return plain(claudeHome()); };
    s.claudeExecutable = [view] { return ClaudePaths::findExecutable(*view); };
    s.claudeHooksInstalled = [claudeHome] {
        return ClaudeHookInstaller::isInstalled(claudeHome(), LocalHookServer::defaultSupportDirectory().string());
    };
    s.hermesHome = under(".hermes");
    s.hermesExecutable = [view] { return HermesPaths::locateExecutable(*view); };
    s.piAgentDirectory = under(".pi/agent");
    s.piExecutable = [view] { return PiPaths::locateExecutable(*view); };
    s.openClawDirectory = under(".openclaw");
    s.openClawExecutable = [view] { return OpenClawPaths::locateExecutable(*view); };
    s.dshHome = [view] { return DshPaths::homeUnder(view->homeDirectory()); };
    // Detected afresh at every presence check: a dsh executable, or the npm package in the npx
    // cache with a node new enough to run it.
    s.dshInstallation = [view]() -> std::optional<std::string> {
        DshInstallation::Detection detection;
        detection.fs = view;
        detection.npxCache = PlatformPath::join(view->homeDirectory(), ".npm/_npx");
        const auto installation = view == &FileSystemAccess::standard() ? DshInstallationProbe::shared().refresh()
                                                                        : DshInstallation::detect(detection);
        if (!installation) return std::nullopt;
        return installation->executable;
    };
    return s;
}

ConnectorProbe BuiltInAgentPresence::probeCodex(const BuiltInAgentSuppliers& s) {
    const std::string home = plain(s.codexHome());
    const bool executable = s.codexExecutable().has_value();
    const CodexPaths paths(home);
    const bool data = paths.stateDatabase() && paths.threadHistoryDatabase();
    if (executable && data) return found();
    if (executable) return found(Status::degraded, "未找到 Codex 数据库：" + home);
    if (data) return readOnly("未找到 codex 可执行文件，只能只读展示");
    return missing("本机未检测到 Codex：" + home);
}

ConnectorProbe BuiltInAgentPresence::probeClaude(const BuiltInAgentSuppliers& s) {
    if (s.claudeExecutable()) {
        if (s.claudeHooksInstalled()) return found();
        return found(Status::degraded, std::string("还没安装 hooks，看不到电脑上的 Claude 会话（设置里可一键安装）"));
    }
    if (folderExists(s.claudeHome()) && s.claudeHooksInstalled())
        return readOnly("未找到 claude 可执行文件，只能看不能发起新任务");
    return missing("本机未检测到 Claude Code");
}

ConnectorProbe BuiltInAgentPresence::probeHermes(const BuiltInAgentSuppliers& s) {
    const std::string home = plain(s.hermesHome());
    const bool executable = s.hermesExecutable().has_value();
    const bool sessions = fileExists(PlatformPath::join(home, "state.db"));
    if (executable && sessions) return found();
    if (sessions) return readOnly("未找到 hermes 可执行文件，只能只读展示");
    if (executable) return found(Status::degraded, "还没有 Hermes 会话记录：" + home);
    return missing("本机未检测到 Hermes");
}

ConnectorProbe BuiltInAgentPresence::probePi(const BuiltInAgentSuppliers& s) {
    if (s.piExecutable()) return found();
    if (folderExists(s.piAgentDirectory())) return readOnly("未找到 pi 可执行文件，只能只读展示");
    return missing("本机未检测到 Pi");
}

ConnectorProbe BuiltInAgentPresence::probeOpenClaw(const BuiltInAgentSuppliers& s) {
    const std::string folder = plain(s.openClawDirectory());
    const bool executable = s.openClawExecutable().has_value();
    if (!executable && !folderExists(folder)) return missing("本机未检测到 OpenClaw");
    const std::string config = PlatformPath::join(folder, "openclaw.json");
    if (fileExists(config)) return found(Status::ok, std::nullopt, executable);
    return found(Status::degraded, "未找到 OpenClaw 配置：" + config, executable);
}

ConnectorProbe BuiltInAgentPresence::probeDsh(const BuiltInAgentSuppliers& s) {
    if (s.dshInstallation()) return found();
    if (folderExists(PlatformPath::join(plain(s.dshHome()), "sessions")))
        return readOnly("没找到 dsh 可执行文件，只能看电脑上的会话");
    return missing("本机未检测到 DeepSeek Harness");
}

std::vector<ConnectorDescriptor> BuiltInAgentPresence::descriptors(const BuiltInAgentSuppliers& suppliers) {
    auto with = [&suppliers](ConnectorProbe (*probe)(const BuiltInAgentSuppliers&)) {
        return [suppliers, probe] { return probe(suppliers); };
    };
    return {
        {ConnectorKind::codex, "Codex", true, true, with(&probeCodex)},
        {ConnectorKind::claude, "Claude Code", true, true, with(&probeClaude)},
        {ConnectorKind::hermes, "Hermes", true, false, with(&probeHermes)},
        {ConnectorKind::pi, "Pi", true, false, with(&probePi)},
        {ConnectorKind::openclaw, "OpenClaw", false, false, with(&probeOpenClaw)},
        {ConnectorKind::dsh, "DeepSeek Harness", true, false, with(&probeDsh)},
    };
}

}  // namespace wendro
