#include "WendroConnectors/Claude/ClaudeToolsInjection.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Platform/WholeWrite.hpp"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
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

ClaudeMCPConfigFile ClaudeMCPConfigFile::create(const AgentToolsInjection& injection, const std::string& directory) {
    PlatformPath::OpenFolder folder = PlatformPath::openPrivateFolder(directory);
    const std::string content = claudeMCPConfig(injection);
    const std::string name = "claude-mcp-" + RandomID::make(12) + ".json";
    const std::string path = PlatformPath::join(folder.path, name);
    UniqueFd fd(::openat(folder.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail("cannot create " + path, errno);
    ClaudeMCPConfigFile file(std::move(folder.fd), name, path);  // removes the file again if writing fails
    if (const int err = writeWhole(fd.get(), content)) fail("cannot write " + path, err);
    if (::fsync(fd.get()) != 0) fail("cannot write " + path, errno);
    return file;
}

ClaudeMCPConfigFile::ClaudeMCPConfigFile(ClaudeMCPConfigFile&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)), path_(std::move(other.path_)) {
    other.name_.clear();
    other.path_.clear();
}

ClaudeMCPConfigFile& ClaudeMCPConfigFile::operator=(ClaudeMCPConfigFile&& other) noexcept {
    if (this != &other) {
        remove();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        other.name_.clear();
        other.path_.clear();
    }
    return *this;
}

ClaudeMCPConfigFile::~ClaudeMCPConfigFile() { remove(); }

void ClaudeMCPConfigFile::remove() {
    if (folder_ && !name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
    folder_.reset();
    name_.clear();
    path_.clear();
}

}  // namespace wendro
