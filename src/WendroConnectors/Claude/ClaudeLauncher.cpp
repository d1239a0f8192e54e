#include "WendroConnectors/Claude/ClaudeLauncher.hpp"

#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"

namespace wendro {

ClaudeLauncher::ClaudeLauncher(std::function<std::optional<std::string>()> binary, std::optional<DirectoryProbe> directoryProbe,
                               std::optional<std::string> mcpConfigDirectory,
                               std::optional<std::map<std::string, std::string>> environment)
    : binary_(std::move(binary)), directoryProbe_(std::move(directoryProbe)),
      mcpConfigDirectory_(std::move(mcpConfigDirectory)), environment_(std::move(environment)) {}

std::vector<std::string> ClaudeLauncher::commandLine(const ClaudeLaunchSpec& spec,
                                                     const std::optional<std::string>& mcpConfigPath) {
    std::vector<std::string> arguments = {"-p"};
    // One argument, so an id can never be read as another option.
    if (spec.resume) arguments.push_back("--resume=" + *spec.resume);
    if (spec.model) arguments.insert(arguments.end(), {"--model", *spec.model});
    if (spec.effort) arguments.insert(arguments.end(), {"--effort", *spec.effort});
    if (spec.injection && mcpConfigPath) {
        auto tools = claudeArguments(*spec.injection, *mcpConfigPath);
        arguments.insert(arguments.end(), tools.begin(), tools.end());
    }
    arguments.insert(arguments.end(), {"--input-format", "stream-json", "--permission-prompt-tool", "stdio", "--output-format",
                                       "stream-json", "--verbose"});
    return arguments;
}

asio::awaitable<ClaudeLauncher::Spawned> ClaudeLauncher::spawn(const ClaudeLaunchSpec& spec, const std::string& projectPath) {
    const std::optional<std::string> executable = binary_();
    if (!executable) throw ConnectorError("本机没找到 claude 可执行文件", false, FailureDiagnosis::agentNotInstalled());
    if (auto diagnosis = co_await directoryProbe_->diagnose(projectPath)) throw projectFolderError(*diagnosis, projectPath);

    Spawned spawned;
    if (spec.injection) {
        if (!mcpConfigDirectory_) throw ConnectorError("起不了 claude：没有放它的 MCP 配置的私有文件夹", true);
        try {
            spawned.mcpConfig.emplace(ClaudeMCPConfigFile::create(*spec.injection, *mcpConfigDirectory_));
        } catch (const std::exception& error) {
            throw ConnectorError("起不了 claude：" + std::string(error.what()), true);
        }
    }
    SpawnOptions options;
    options.executable = *executable;
    options.arguments = commandLine(spec, spawned.mcpConfig ? std::optional(spawned.mcpConfig->path()) : std::nullopt);
    auto environment = environment_ ? *environment_ : PlatformProcess::currentEnvironment();
    if (spec.injection)
        for (const auto& [key, value] : spec.injection->environment()) environment.insert_or_assign(key, value);
    options.environment = std::move(environment);
    options.workingDirectory = projectPath;
    options.stdinMode = ChildStdio::pipe();
    options.stdoutMode = ChildStdio::pipe();
    options.stderrMode = ChildStdio::pipe();
    try {
        spawned.child = PlatformProcess::spawn(options);
    } catch (const SpawnError& error) {
        throw ConnectorError("起不了 claude：" + std::string(error.what()), true);
    }
    co_return std::move(spawned);
}

}  // namespace wendro
