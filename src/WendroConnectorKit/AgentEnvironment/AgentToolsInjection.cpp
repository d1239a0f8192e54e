#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace wendro {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

bool AgentToolsConfiguration::isUsable() const {
    return !toolsURL.empty() && !cliPath.empty() && PlatformPath::isExecutableFile(cliPath);
}

std::optional<AgentToolsInjection> AgentToolsInjection::prepare(
    const std::optional<AgentToolsConfiguration>& configuration, TaskContextRegistry& registry,
    const std::optional<std::string>& taskId) {
    if (!configuration || !configuration->isUsable()) return std::nullopt;
    if (taskId) {
        if (auto existing = registry.existingToken(*taskId)) return AgentToolsInjection{*configuration, *existing};
    }
    return AgentToolsInjection{*configuration, registry.issueToken()};
}

std::map<std::string, std::string> AgentToolsInjection::environment() const {
    return {
        {std::string(urlVariable), configuration.toolsURL},
        {std::string(tokenVariable), token},
        {std::string(cliVariable), configuration.cliPath},
    };
}

std::string AgentToolsInjection::instructions() const {
    return AgentToolsInstructions::text(configuration.cliPath, true);
}

std::string AgentToolsInjection::cliInstructions() const {
    return AgentToolsInstructions::text(configuration.cliPath, false);
}

std::vector<std::string> AgentToolsInjection::claudeArguments(const std::string& mcpConfigPath) const {
    return {"--append-system-prompt", instructions(), "--mcp-config", mcpConfigPath,
            "--allowedTools",         std::string(claudeToolPattern)};
}

std::string AgentToolsInjection::claudeMCPConfig() const {
    nlohmann::json server = {
        {"args", nlohmann::json::array({std::string(mcpArgument)})},
        {"command", configuration.cliPath},
        {"env", environment()},
    };
    nlohmann::json config = {{"mcpServers", {{std::string(serverName), server}}}};
    try {
        return ProtocolJSON::encode(config);
    } catch (const std::exception&) {
        return {};
    }
}

JSONValue AgentToolsInjection::codexConfigOverrides() const {
    const std::string prefix = "mcp_servers." + std::string(serverName) + ".";
    JSONValue::Object members;
    members.emplace(prefix + "command", configuration.cliPath);
    members.emplace(prefix + "args", JSONValue::Array{JSONValue(std::string(mcpArgument))});
    for (const auto& [key, value] : environment()) {
        members.emplace(prefix + "env." + key, value);
        members.emplace("shell_environment_policy.set." + key, value);
    }
    return JSONValue(std::move(members));
}

void ensurePrivateDirectory(const std::string& folder) {
    if (!PlatformPath::isAbsolute(folder)) fail("not an absolute folder: " + folder, EINVAL);
    struct stat existing {};
    if (::lstat(folder.c_str(), &existing) != 0 && !PlatformPath::makeFolderPrivate(folder))
        fail("cannot create " + folder, errno);
    // Opened without following a link, so the checks apply to the folder itself.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail("not a private folder: " + folder, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot examine " + folder, errno);
    if (st.st_uid != ::geteuid()) fail("folder belongs to another user: " + folder, EPERM);
    if (!PlatformPath::makeFolderPrivate(folder)) fail("cannot make private: " + folder, errno);
}

std::string ClaudeMCPConfigFile::defaultDirectory() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && PlatformPath::isAbsolute(xdg)) {
        base = PlatformPath::join(xdg, "wendro");
    } else if (std::string run = "/run/user/" + std::to_string(::geteuid()); PlatformPath::isDirectory(run)) {
        base = PlatformPath::join(run, "wendro");
    } else {
        base = PlatformPath::join(std::filesystem::temp_directory_path().string(),
                                  "wendro-" + std::to_string(::geteuid()));
    }
    return PlatformPath::join(base, "mcp");
}

ClaudeMCPConfigFile ClaudeMCPConfigFile::create(const AgentToolsInjection& injection, const std::string& directory) {
    ensurePrivateDirectory(directory);
    const std::string content = injection.claudeMCPConfig();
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

ClaudeMCPConfigFile::~ClaudeMCPConfigFile() {
    remove();
}

void ClaudeMCPConfigFile::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace wendro
