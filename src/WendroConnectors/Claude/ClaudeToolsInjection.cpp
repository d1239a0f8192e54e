#include "WendroConnectors/Claude/ClaudeToolsInjection.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace wendro {

namespace {

[[noreturn]] void fail(const std::string& what, int error) { throw std::system_error(error, std::generic_category(), what); }

}  // namespace

std::vector<std::string> claudeArguments(const AgentToolsInjection& injection, const std::string& mcpConfigPath) {
    return {"--append-system-prompt", injection.instructions(),      "--mcp-config", mcpConfigPath,
            "--allowedTools",         std::string(claudeToolPattern)};
}

std::string claudeMCPConfig(const AgentToolsInjection& injection) {
    nlohmann::json server = {
        {"args", nlohmann::json::array({std::string(AgentToolsInjection::mcpArgument)})},
        {"command", injection.configuration.cliPath},
        {"env", injection.environment()},
    };
    nlohmann::json config = {{"mcpServers", {{std::string(AgentToolsInjection::serverName), server}}}};
    try {
        return ProtocolJSON::encode(config);
    } catch (const std::exception&) {
        return {};
    }
}

std::string ClaudeMCPConfigFile::defaultDirectory() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && PlatformPath::isAbsolute(xdg)) {
        base = PlatformPath::join(xdg, "wendro");
    } else if (std::string run = "/run/user/" + std::to_string(::geteuid()); PlatformPath::isDirectory(run)) {
        base = PlatformPath::join(run, "wendro");
    } else {
        base = PlatformPath::join(std::filesystem::temp_directory_path().string(), "wendro-" + std::to_string(::geteuid()));
    }
    return PlatformPath::join(base, "mcp");
}

ClaudeMCPConfigFile ClaudeMCPConfigFile::create(const AgentToolsInjection& injection, const std::string& directory) {
    ensurePrivateDirectory(directory);
    const std::string content = claudeMCPConfig(injection);
    const std::string path = PlatformPath::join(directory, "claude-mcp-" + RandomID::make(12) + ".json");
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail("cannot create " + path, errno);
    ClaudeMCPConfigFile file(path);  // removes the file again if writing fails
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write " + path, errno);
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) fail("cannot write " + path, errno);
    return file;
}

ClaudeMCPConfigFile::ClaudeMCPConfigFile(ClaudeMCPConfigFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

ClaudeMCPConfigFile& ClaudeMCPConfigFile::operator=(ClaudeMCPConfigFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

ClaudeMCPConfigFile::~ClaudeMCPConfigFile() { remove(); }

void ClaudeMCPConfigFile::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace wendro
