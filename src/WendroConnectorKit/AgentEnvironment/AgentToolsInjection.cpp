#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace wendro {

namespace {

[[noreturn]] void fail(const std::string& what, int error) { throw std::system_error(error, std::generic_category(), what); }

}  // namespace

bool AgentToolsConfiguration::isUsable() const {
    return !toolsURL.empty() && !cliPath.empty() && PlatformPath::isExecutableFile(cliPath);
}

std::optional<AgentToolsInjection> AgentToolsInjection::prepare(const std::optional<AgentToolsConfiguration>& configuration,
                                                                TaskContextRegistry& registry,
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
    return AgentToolsInstructions::text(configuration.cliPath, true, configuration.offer);
}

std::string AgentToolsInjection::cliInstructions() const {
    return AgentToolsInstructions::text(configuration.cliPath, false, configuration.offer);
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

}  // namespace wendro
