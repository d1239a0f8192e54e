#include "WendroConnectors/Dsh/DshPresence.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/Dsh/DshInstallation.hpp"

namespace wendro {

using namespace AgentPresence;
using Status = ConnectorInfo::Status;

ConnectorProbe DshPresence::probe(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    DshInstallation::Detection detection;
    detection.fs = &fs;
    detection.npxCache = PlatformPath::join(fs.homeDirectory(), ".npm/_npx");
    const auto installation = &fs == &FileSystemAccess::standard() ? DshInstallationProbe::shared().refresh()
                                                                   : DshInstallation::detect(detection);
    if (installation) return found();
    if (folderExists(PlatformPath::join(plain(DshPaths::homeUnder(fs.homeDirectory())), "sessions")))
        return readOnly("没找到 dsh 可执行文件，只能看电脑上的会话");
    return missing("本机未检测到 DeepSeek Harness");
}

std::vector<std::string> DshPresence::watched(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    std::vector<std::string> paths = AgentBinary::watchedPaths({}, fs);
    paths.push_back(PlatformPath::join(plain(DshPaths::homeUnder(fs.homeDirectory())), "sessions"));
    // The cache's entries, each with the package that may appear inside it.
    const std::string npxCache = PlatformPath::join(fs.homeDirectory(), ".npm/_npx");
    paths.push_back(npxCache);
    for (const auto& entry : fs.contentsOfDirectory(npxCache).value_or(std::vector<std::string>{}))
        paths.push_back(PlatformPath::join(PlatformPath::join(npxCache, entry), "node_modules/@deepseek-ai/dsh/lib/bin.js"));
    return paths;
}

}  // namespace wendro
