#pragma once

// Where the ACP hub keeps and finds its files under the user's home and the host data folder.

#include <filesystem>
#include <string>

namespace wendro {

struct AcpPaths {
    std::filesystem::path manifestDirectory;  // <home>/.wendro/agents, the user's manifests
    std::string socketPath;                   // <home>/.wendro/run/acp.sock, the reverse socket
    std::filesystem::path sessions;           // <data folder>/acp-sessions.json, the session archive

    static AcpPaths under(const std::filesystem::path& home, const std::filesystem::path& dataFolder);
};

}  // namespace wendro
