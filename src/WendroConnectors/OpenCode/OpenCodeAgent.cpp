#include "WendroConnectors/OpenCode/OpenCodeAgent.hpp"

#include "WendroConnectors/OpenCode/OpenCodeResume.hpp"
#include "WendroConnectors/OpenCode/OpenCodeSessionReader.hpp"

namespace wendro {

void OpenCodeAgent::addTo(BuiltInAgent& acpRow) {
    acpRow.watched = [](const AgentPresence::Context& where) {
        return AgentBinary::watchedPaths({std::string(OpenCodeSessionReader::installDirectory)}, *where.fs);
    };
    acpRow.locate = [](const FileSystemAccess& fs) { return OpenCodeSessionReader::locateExecutable(fs); };
    acpRow.locatedAgentName = std::string(OpenCodeSessionReader::displayName);
    acpRow.resume = &OpenCodeResume::command;
}

std::shared_ptr<AgentSessionDatabase> OpenCodeAgent::sessionDatabase(const std::string& home,
                                                                     std::shared_ptr<BlockingPool> pool) {
    return std::make_shared<OpenCodeSessionReader>(OpenCodeSessionReader::defaultDatabasePath(home), std::move(pool));
}

}  // namespace wendro
