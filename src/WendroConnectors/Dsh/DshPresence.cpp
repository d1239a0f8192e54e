#include "WendroConnectors/Dsh/DshPresence.hpp"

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

}  // namespace wendro
