#include "WendroConnectors/Acp/AcpConnector.hpp"

#include "WendroConnectors/Codex/CodexSubprocess.hpp"

namespace wendro {

std::shared_ptr<CodexProcessLauncher> standardAcpLauncher(const AcpLaunchRequest& request) {
    auto launcher = std::make_shared<CodexSubprocessLauncher>();
    launcher->executablePath = request.executable;
    launcher->arguments = request.arguments;
    launcher->environment = request.environment;
    launcher->currentDirectory = request.workingDirectory.empty() ? std::nullopt
                                                                  : std::optional<std::string>(request.workingDirectory);
    launcher->forwardStderr = false;
    launcher->logArea = LogArea::acp;
    return launcher;
}

}  // namespace wendro
