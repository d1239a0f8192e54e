#include "WendroConnectors/Codex/CodexSubprocess.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectors/Codex/CodexAppServerError.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"

namespace wendro {

std::shared_ptr<AgentProcessHandle> CodexSubprocessLauncher::launch(const asio::any_io_executor& executor) {
    try {
        return AgentSubprocess::start(executor, *this);
    } catch (const AgentProcessError& error) {
        throw CodexAppServerError(CodexAppServerError::Reason::launchFailed, error.message(), error.diagnosis());
    }
}

std::optional<CodexSubprocessLauncher> CodexSubprocessLauncher::appServer(Clock& clock, const FileSystemAccess& fs) {
    auto executable = CodexPaths::findExecutable(fs);
    if (!executable) return std::nullopt;
    CodexSubprocessLauncher launcher;
    launcher.executablePath = *executable;
    launcher.arguments = {"app-server"};
    launcher.label = "codex app-server";
    launcher.clock = &clock;
    const auto resolved = PlatformPath::realPath(*executable);
    if (executable->ends_with(".js") || (resolved && resolved->ends_with(".js"))) {
        launcher.environment = AgentBinary::launchEnvironment(*executable, {}, PlatformProcess::currentEnvironment());
    }
    return launcher;
}

}  // namespace wendro
