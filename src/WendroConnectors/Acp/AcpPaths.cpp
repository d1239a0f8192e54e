#include "WendroConnectors/Acp/AcpPaths.hpp"

#include "WendroConnectorKit/AgentClientProtocol/AcpSessionArchive.hpp"
#include "WendroConnectors/Acp/AcpReverseServer.hpp"

namespace wendro {

AcpPaths AcpPaths::under(const std::filesystem::path& home, const std::filesystem::path& dataFolder) {
    return AcpPaths{.manifestDirectory = home / ".wendro/agents",
                    .socketPath = AcpReverseServer::defaultSocketPath(home.string()),
                    .sessions = AcpSessionArchive::defaultURL(dataFolder)};
}

}  // namespace wendro
