#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"

namespace wendro {

std::shared_ptr<AgentProcessLauncher> standardAcpLauncher(const AcpLaunchRequest& request, Clock& clock) {
    auto launcher = std::make_shared<AgentSubprocessLauncher>(logger(LogArea::acp));
    launcher->executablePath = request.executable;
    launcher->arguments = request.arguments;
    launcher->environment = request.environment;
    launcher->currentDirectory = request.workingDirectory.empty() ? std::nullopt
                                                                  : std::optional<std::string>(request.workingDirectory);
    launcher->forwardStderr = false;
    launcher->clock = &clock;
    return launcher;
}

}  // namespace wendro
