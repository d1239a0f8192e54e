#include "WendroConnectors/Acp/AcpSingleAgentHub.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <system_error>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::acp); }

constexpr std::int64_t helloVersion = 1;

bool isValidAgentId(const std::string& id) {
    if (id.empty() || id.size() > 32) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<std::vector<std::string>> stringList(const JSONValue* value) {
    if (!value || value->isNull()) return std::vector<std::string>{};
    const auto* array = value->arrayValue();
    if (!array) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& element : *array) {
        if (!element.stringValue()) return std::nullopt;
        out.push_back(*element.stringValue());
    }
    return out;
}

std::optional<std::map<std::string, std::string>> stringMap(const JSONValue* value) {
    if (!value || value->isNull()) return std::map<std::string, std::string>{};
    const auto* object = value->objectValue();
    if (!object) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, element] : *object) {
        if (!element.stringValue()) return std::nullopt;
        out[key] = *element.stringValue();
    }
    return out;
}

// A spec from one manifest file, or the reason it does not make one.
std::variant<AcpAgentSpec, std::string> readManifest(const std::filesystem::path& file, const std::string& home) {
    auto bytes = AtomicFile::read(file, 1u << 20);
    if (!bytes) return std::string("读不了这个文件");
    auto document = JSONValue::tryParse(*bytes);
    const std::string* id = document ? AcpProtocol::stringMember(*document, "id") : nullptr;
    const std::string* name = document ? AcpProtocol::stringMember(*document, "name") : nullptr;
    const JSONValue* command = document ? (*document)["command"] : nullptr;
    auto args = document ? stringList((*document)["args"]) : std::nullopt;
    auto env = document ? stringMap((*document)["env"]) : std::nullopt;
    if (!id || !name || (command && !command->isNull() && !command->stringValue()) || !args || !env)
        return std::string("不是合法的清单 JSON（至少要有 id 和 name）");
    if (!isValidAgentId(*id)) return std::string("id 只能用小写字母、数字和 -，最多 32 个字符");
    if (file.stem().string() != *id) return "文件名必须是 " + *id + ".json";
    const std::string trimmedName(UnicodeText::trimmed(*name));
    if (trimmedName.empty()) return std::string("name 不能为空");
    AcpAgentSpec spec{*id, std::string(UnicodeText::characterPrefix(trimmedName, 40)), std::nullopt, *args, *env,
                      AcpAgentSpec::Origin::manifest, true};
    const std::string text = command && command->stringValue() ? std::string(UnicodeText::trimmed(*command->stringValue())) : "";
    if (!text.empty()) {
        const std::string expanded = PlatformPath::expandingTilde(text, home);
        if (expanded.find('/') != std::string::npos) {
            if (!PlatformPath::isExecutableFile(expanded)) return "command 指向的文件不存在或不可执行：" + expanded;
            spec.executable = expanded;
        } else {
            auto found = AgentBinary::locate(expanded, {});
            if (!found) return "找不到 command：" + expanded;
            spec.executable = *found;
        }
    }
    return spec;
}

}  // namespace

std::optional<AcpAgentSpec> AcpSingleAgentHub::firstManifest(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        if (it->path().extension() == ".json") files.push_back(it->path());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    const std::string home = PlatformPath::homeDirectory();
    for (const auto& file : files) {
        auto outcome = readManifest(file, home);
        if (auto* spec = std::get_if<AcpAgentSpec>(&outcome)) return std::move(*spec);
        log().notice("acp manifest ", logPublic(file.string()), " skipped: ", logPublic(std::get<std::string>(outcome)));
    }
    return std::nullopt;
}

std::shared_ptr<AcpSingleAgentHub> AcpSingleAgentHub::make(Options options) {
    return std::shared_ptr<AcpSingleAgentHub>(new AcpSingleAgentHub(std::move(options)));
}

AcpSingleAgentHub::AcpSingleAgentHub(Options options)
    : options_(std::move(options)), archive_(std::make_shared<AcpSessionArchive>(options_.archiveFile, *options_.clock)) {}

void AcpSingleAgentHub::start() {
    spec_ = firstManifest(options_.manifestDirectory);
    if (spec_) {
        std::weak_ptr<AcpSingleAgentHub> weak = weak_from_this();
        AcpConnector::Options o;
        o.spec = *spec_;
        o.store = options_.store;
        o.tools = options_.tools;
        o.registry = options_.taskContexts;
        o.archive = archive_;
        o.directoryProbe = std::make_shared<DirectoryProbe>(2.0, options_.home, *options_.clock);
        o.clientVersion = options_.clientVersion;
        o.clock = options_.clock;
        o.homeDirectory = options_.home;
        o.baseEnvironment = AgentBinary::currentEnvironment();
        o.onHealth = [weak](std::string, ConnectorInfo::Status status, std::optional<std::string> message, bool) {
            return healthOf(weak, status, std::move(message));
        };
        o.onTasksChanged = [weak] { return tasksOf(weak); };
        connector_ = AcpConnector::make(options_.executor, std::move(o));
    }
    publishAgent();
    if (options_.socketPath) {
        reverseServer_ = AcpReverseServer::make(options_.executor, *options_.socketPath, weak_from_this(),
                                                AcpReverseServer::defaultHelloTimeout, *options_.clock);
        try {
            reverseServer_->start();
        } catch (const std::exception& error) {
            log().error("acp socket failed: ", logPublic(std::string(error.what())));
            reverseServer_.reset();
        }
    }
    asio::co_spawn(options_.executor, runStart(shared_from_this()), asio::detached);
}

asio::awaitable<void> AcpSingleAgentHub::healthOf(std::weak_ptr<AcpSingleAgentHub> hub, ConnectorInfo::Status status,
                                                  std::optional<std::string> message) {
    if (auto self = hub.lock()) co_await self->recordHealth(status, std::move(message));
}

asio::awaitable<void> AcpSingleAgentHub::tasksOf(std::weak_ptr<AcpSingleAgentHub> hub) {
    if (auto self = hub.lock()) co_await self->publishTasks();
}

asio::awaitable<void> AcpSingleAgentHub::runStart(std::shared_ptr<AcpSingleAgentHub> self) {
    if (self->options_.changed) co_await self->options_.changed();
    if (!self->connector_) co_return;
    co_await self->publishTasks();
    if (self->active_ && self->options_.registry->isAcpEnabled(self->connector_->id())) co_await self->refreshSessionLists();
}

asio::awaitable<void> AcpSingleAgentHub::setActive(bool active) {
    active_ = active;
    if (!active && connector_ && !isShutDown_) co_await connector_->stopProcess();
}

asio::awaitable<void> AcpSingleAgentHub::shutdown() {
    isShutDown_ = true;
    if (reverseServer_) reverseServer_->stop();
    if (connector_) co_await connector_->shutdown();
}

std::set<std::string> AcpSingleAgentHub::runningAgentIds() const {
    if (isShutDown_ || !connector_ || !connector_->isRunning() || !options_.registry->isAcpEnabled(connector_->id())) return {};
    return {connector_->id()};
}

asio::awaitable<void> AcpSingleAgentHub::refreshSessionLists() {
    if (isShutDown_ || !connector_) co_return;
    auto connector = connector_;
    // Called after the user switched agents on or off: a switched-off agent stops.
    if (!options_.registry->isAcpEnabled(connector->id())) {
        co_await connector->stop();
        co_await publishTasks();
        co_return;
    }
    co_await connector->scanOpenCodeSessions();
    co_await connector->refreshSessionList();
    co_await publishTasks();
}

// --- routing -----------------------------------------------------------------------------------

std::shared_ptr<AcpConnector> AcpSingleAgentHub::connectorForAgent(const std::string& agentId) const {
    if (isShutDown_) throw ConnectorError("Wendro 正在退出");
    if (!connector_ || connector_->id() != agentId) throw ConnectorError("本机没有这个 ACP agent：" + agentId);
    if (!options_.registry->isAcpEnabled(agentId)) throw ConnectorError(connector_->spec().name + " 已停用");
    return connector_;
}

std::shared_ptr<AcpConnector> AcpSingleAgentHub::connectorForTask(const std::string& taskId) const {
    auto parts = AcpTaskID::parse(taskId);
    if (!parts) throw ConnectorError("无法识别的任务 id：" + taskId);
    return connectorForAgent(parts->connectorId);
}

bool AcpSingleAgentHub::canStartTask() const {
    if (!spec_) return false;
    if (spec_->executable) return true;
    return std::any_of(links_.begin(), links_.end(), [](const auto& link) { return link.second.newSession; });
}

asio::awaitable<ConnectorOutcome> AcpSingleAgentHub::startTask(std::string, std::string, ImageFiles) {
    throw ConnectorError("缺少 connectorId：ACP 任务要指明发给哪个 agent");
    co_return ConnectorOutcome{};
}

asio::awaitable<void> AcpSingleAgentHub::checkCanStartTask(std::string agentId) {
    connectorForAgent(agentId);
    if (!canStartTask()) throw ConnectorError("这个 Agent 只能在电脑上发起任务");
    co_return;
}

asio::awaitable<ConnectorOutcome> AcpSingleAgentHub::startTaskForAgent(std::string agentId, std::string projectPath,
                                                                       std::string prompt, ImageFiles images) {
    auto connector = connectorForAgent(agentId);
    co_return co_await connector->startTask(std::move(projectPath), std::move(prompt), std::move(images));
}

asio::awaitable<ConnectorOutcome> AcpSingleAgentHub::followUp(std::string taskId, std::string prompt, ImageFiles images) {
    auto connector = connectorForTask(taskId);
    co_return co_await connector->followUp(std::move(taskId), std::move(prompt), std::move(images));
}

asio::awaitable<ConnectorOutcome> AcpSingleAgentHub::answerApproval(std::string taskId, std::string requestId,
                                                                    ApprovalDecision decision) {
    co_return co_await answerApprovalWithAnswers(std::move(taskId), std::move(requestId), decision, std::nullopt);
}

asio::awaitable<ConnectorOutcome> AcpSingleAgentHub::answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                               ApprovalDecision decision,
                                                                               std::optional<ApprovalAnswers> answers) {
    auto connector = connectorForTask(taskId);
    co_return co_await connector->approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::move(answers));
}

asio::awaitable<ConnectorOutcome> AcpSingleAgentHub::interrupt(std::string taskId) {
    auto connector = connectorForTask(taskId);
    co_return co_await connector->interrupt(std::move(taskId));
}

asio::awaitable<MessageReader::Transcript> AcpSingleAgentHub::transcript(std::string taskId, std::int64_t limit) {
    auto connector = connectorForTask(taskId);
    auto window = co_await connector->messages(std::move(taskId), limit);
    co_return Transcript{std::move(window.entries), window.hasEarlier};
}

// --- rows and tasks ----------------------------------------------------------------------------

bool AcpSingleAgentHub::publishAgent() {
    std::vector<ConnectorRegistry::AcpEntry> entries;
    if (spec_)
        entries.push_back(ConnectorRegistry::AcpEntry{spec_->id, spec_->name, spec_->defaultEnabled, canStartTask(), status_,
                                                      lastError_});
    return options_.registry->setAcpEntries(std::move(entries));
}

asio::awaitable<void> AcpSingleAgentHub::recordHealth(ConnectorInfo::Status status, std::optional<std::string> message) {
    status_ = status;
    lastError_ = std::move(message);
    if (publishAgent() && options_.changed) co_await options_.changed();
}

asio::awaitable<void> AcpSingleAgentHub::publishTasks() {
    const std::uint64_t generation = ++publishGeneration_;
    std::vector<TaskRecord> tasks;
    std::set<std::string> settled;
    if (connector_ && options_.registry->isAcpEnabled(connector_->id())) {
        auto connector = connector_;
        if (connector->isSessionListSettled()) settled.insert(connector->id());
        tasks = co_await connector->listTasks();
    }
    if (generation != publishGeneration_) co_return;
    auto projects = SessionFormatting::projects(tasks, options_.store->identity().agentId);
    options_.store->syncAcp(tasks, projects, settled);
}

// --- reverse links -----------------------------------------------------------------------------

asio::awaitable<JSONValue> AcpSingleAgentHub::acceptHello(std::string linkId, JSONValue params,
                                                          std::shared_ptr<JSONRPCPeer> peer, std::function<void()> close) {
    auto hello = AcpProtocol::decodeHello(params);
    if (!hello) throw JSONRPCError(JSONRPCError::invalidParams, "_wendro/hello 缺少 id 或 version");
    auto refuse = [](std::string reason) {
        return JSONValue::object({{"accepted", JSONValue(false)}, {"reason", JSONValue(std::move(reason))}});
    };
    if (hello->version != helloVersion) co_return refuse("Wendro 只支持扩展版本 " + std::to_string(helloVersion));
    if (links_.count(linkId)) co_return refuse("这条连接已经握过手了");
    if (isShutDown_) co_return refuse("Wendro 正在退出");
    if (!connector_ || connector_->id() != hello->id)
        co_return refuse("Wendro 没有发现 id 为 " + hello->id + " 的 agent（清单放进 ~/.wendro/agents/ 了吗？）");
    const auto ids = options_.registry->acpIds();
    if (std::find(ids.begin(), ids.end(), hello->id) == ids.end())
        co_return refuse("Wendro 最多同时接入 " + std::to_string(options_.registry->acpCapacity()) + " 个 ACP agent，这个没排上");
    if (!options_.registry->isAcpEnabled(hello->id)) co_return refuse("用户在 Wendro 里停用了这个 agent");
    links_[linkId] = hello->capabilities;
    const bool changed = publishAgent();
    connector_->attachReverseLink(linkId, AcpConnector::ReverseLink{std::move(peer), hello->capabilities, std::move(close)});
    if (changed && options_.changed) co_await options_.changed();
    co_return JSONValue::object({{"accepted", JSONValue(true)}});
}

asio::awaitable<JSONValue> AcpSingleAgentHub::handleReverseRequest(std::string linkId, std::string method, JSONValue params) {
    if (!links_.count(linkId) || !connector_) throw JSONRPCError(JSONRPCError::invalidParams, "请先发 _wendro/hello");
    auto connector = connector_;
    co_return co_await connector->handlePermissionRequest(std::move(method), std::move(params), std::move(linkId));
}

asio::awaitable<void> AcpSingleAgentHub::handleReverseNotification(std::string linkId, std::string method, JSONValue params) {
    if (!links_.count(linkId) || !connector_) co_return;
    auto connector = connector_;
    co_await connector->handleSessionUpdate(std::move(method), std::move(params), std::move(linkId));
}

asio::awaitable<void> AcpSingleAgentHub::reverseLinkClosed(std::string linkId) {
    if (!links_.erase(linkId) || !connector_) co_return;
    if (publishAgent() && options_.changed) co_await options_.changed();
    auto connector = connector_;
    if (co_await connector->detachReverseLink(std::move(linkId))) co_await publishTasks();
}

}  // namespace wendro
