#pragma once

// `codex app-server` (or another Codex command line) run as a child process through the connector
// kit's agent subprocess, logged as the Codex subprocess.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectors/Codex/CodexProcessLauncher.hpp"

#include <memory>
#include <optional>

namespace wendro {

using CodexSubprocess = AgentSubprocess;

struct CodexSubprocessLauncher final : AgentSubprocessLauncher {
    CodexSubprocessLauncher() : AgentSubprocessLauncher(logger("codexsubprocess")) {}

    // Throws CodexAppServerError of reason launchFailed: "无法启动 <path>：<error>", with the
    // diagnosis agentNotInstalled when the path is not an executable file.
    std::shared_ptr<AgentProcessHandle> launch(const asio::any_io_executor& executor) override;

    // `codex app-server` with the executable CodexPaths finds; none when there is none. A ".js"
    // launcher runs as the program itself with its folders first on PATH, so node is found.
    static std::optional<CodexSubprocessLauncher> appServer(Clock& clock,
                                                            const FileSystemAccess& fs = FileSystemAccess::standard());
};

}  // namespace wendro
