#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcherSupport.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace wendro {

using namespace dispatching;

// ---------------------------------------------------------------------------------------------
// Starting tasks

void CommandDispatcher::reserveFolder(const std::string& folder, std::vector<std::string>& reserved) {
    ++activeStartDirectories_[folder];
    reserved.push_back(folder);
}

void CommandDispatcher::releaseFolders(std::vector<std::string>& reserved) {
    for (const auto& folder : reserved) {
        auto found = activeStartDirectories_.find(folder);
        if (found == activeStartDirectories_.end()) {
            continue;
        }
        if (--found->second <= 0) {
            activeStartDirectories_.erase(found);
        }
    }
    reserved.clear();
}

std::string CommandDispatcher::validateProjectParent(const std::string& parent, bool supported) const {
    if (!supported) {
        throw DispatchFailure("这台电脑不支持选择新项目的位置");
    }
    if (parent.empty() || parent.front() != '/') {
        throw DispatchFailure("新项目的位置必须是完整路径：" + parent);
    }
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0) {
        throw DispatchFailure("放新项目的文件夹不存在：" + parent);
    }
    if (!S_ISDIR(info.st_mode)) {
        throw DispatchFailure("放新项目的位置不是文件夹：" + parent);
    }
    if (::access(parent.c_str(), W_OK) != 0) {
        throw DispatchFailure("没有权限在这个文件夹里新建项目：" + parent);
    }
    return parent;
}

namespace {

std::filesystem::path normalizedFolder(const std::string& path) {
    std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace

asio::awaitable<std::string> CommandDispatcher::createProjectFolder(std::string rawName, std::optional<std::string> parent) {
    const std::string name(UnicodeText::trimmed(rawName));
    if (!Command::StartTask::isValidNewProjectName(name)) {
        throw DispatchFailure("项目名「" + name + "」不能用：只能是一层文件夹名，不能含 / \\ :，也不能以 . 开头");
    }
    std::string base;
    if (parent) {
        base = *parent;
    } else {
        auto root = co_await store_->projectsRoot();
        if (root && (*root == "~" || root->starts_with("~/")))
            *root = PlatformPath::expandingTilde(*root, co_await store_->homeDirectory());
        if (!root || root->empty()) {
            throw DispatchFailure("这台电脑没有设置新项目的存放目录");
        }
        base = *root;
    }
    const std::filesystem::path folder = normalizedFolder(base) / name;
    if (folder.lexically_normal().parent_path() != normalizedFolder(base)) {
        throw DispatchFailure("项目名「" + name + "」不能用");
    }
    if (pathExists(folder.string())) {
        throw DispatchFailure("「" + name + "」已经存在了，请直接从项目列表里选它");
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw DispatchFailure("建不了项目文件夹：" + error.message());
    }
    co_return folder.string();
}

// A start runs in steps: the request's checks, the images, the folder, the launch in it, and
// the record of the started task. Each step keeps the order of the checks and awaits.
asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::startTask(const Command& command) {
    const auto& payload = *command.payload<Command::StartTask>();
    StartPlan plan = co_await checkStart(payload);
    plan.images = co_await acceptAttachment(command, payload.attachments, plan.kind);
    co_await chooseStartFolder(payload, plan);

    std::vector<std::string> reserved;
    std::exception_ptr error;
    PerformResult result;
    try {
        ConnectorOutcome outcome = co_await launchInFolder(payload, plan, reserved);
        result = co_await recordStarted(std::move(outcome), plan);
    } catch (...) {
        error = std::current_exception();
    }
    releaseFolders(reserved);
    if (error) {
        // An empty folder this start made would make a retry with the same name fail.
        if (plan.createdFolder) {
            std::error_code ignored;
            std::filesystem::remove(*plan.createdFolder, ignored);
        }
        std::rethrow_exception(error);
    }
    co_return result;
}

asio::awaitable<CommandDispatcher::StartPlan> CommandDispatcher::checkStart(const Command::StartTask& payload) {
    StartPlan plan;
    plan.kind = connectorKind(payload.source);
    plan.connector = connectorFor(plan.kind);
    const ConnectorKind kind = plan.kind;
    if (kind == ConnectorKind::acp) {
        plan.hub = std::dynamic_pointer_cast<MultiAgentConnector>(plan.connector);
        if (!payload.connectorId || !plan.hub) {
            throw DispatchFailure("ACP 任务缺少 connectorId");
        }
        plan.acpAgent = *payload.connectorId;
        co_await plan.hub->checkCanStartTask(plan.acpAgent);
    }
    if (payload.model || payload.effort) {
        if (kind == ConnectorKind::acp || !store_->connectorRegistry().models(kind)) {
            throw DispatchFailure(std::string(ConnectorRefusal::cannotChooseModel));
        }
    }
    if (payload.autoApprove) {
        if (!capabilitiesOf(kind).autoApprove) {
            throw DispatchFailure("这个 agent 不支持自动批准");
        }
        if (*payload.autoApprove && !payload.newProject && !co_await store_->projectPath(payload.projectPath)) {
            throw DispatchFailure("不在项目中的会话不能开自动批准");
        }
    }
    if (payload.newProjectParent) {
        if (!payload.newProject) {
            throw DispatchFailure("newProjectParent 只能和 newProject 一起用");
        }
        const bool supported = co_await store_->supportsProjectParent();
        plan.parent = validateProjectParent(*payload.newProjectParent, supported);
    }
    plan.wantsWorktree = payload.worktree.value_or(false);
    // Running in the project folder instead would silently drop what the phone asked for.
    if (plan.wantsWorktree && !services_.worktrees) {
        throw DispatchFailure("这台电脑不支持为任务单独建 worktree");
    }
    co_return plan;
}

asio::awaitable<void> CommandDispatcher::chooseStartFolder(const Command::StartTask& payload, StartPlan& plan) {
    if (payload.newProject) {
        plan.folder = co_await createProjectFolder(*payload.newProject, plan.parent);
        plan.createdFolder = plan.folder;
        co_return;
    }
    plan.folder = payload.projectPath;
    if (!capabilitiesOf(plan.kind).startsWithoutFolder && UnicodeText::trimmed(payload.projectPath).empty()) {
        plan.folder = co_await store_->homeDirectory();
    }
    if (!plan.folder.empty() && !pathExists(plan.folder)) {
        auto trees = co_await existingWorktrees(plan.folder);
        if (trees.size() >= 2) {
            throw DispatchFailure("这个项目只在多个 worktree 中存在，请在其中一个会话里继续聊天");
        }
        if (trees.size() == 1) {
            plan.folder = trees.front();
        }
    }
}

bool CommandDispatcher::blockedByMerge(const std::string& path) const {
    return std::any_of(merging_.begin(), merging_.end(), [&](const auto& item) { return atOrBelow(path, item.second.path); });
}

asio::awaitable<ConnectorOutcome> CommandDispatcher::launchInFolder(const Command::StartTask& payload, StartPlan& plan,
                                                                    std::vector<std::string>& reserved) {
    const std::string& folder = plan.folder;
    const std::string resolved = canonicalOrSelf(folder);
    if (blockedByMerge(resolved)) {
        throw DispatchFailure("这个会话正在合并");
    }
    reserveFolder(resolved, reserved);
    if (payload.autoApprove) {
        if (auto project = co_await store_->projectPath(folder)) {
            co_await store_->setAutoApprove(*payload.autoApprove, *project);
        }
    }
    std::string working = folder;
    std::optional<ManagedWorktree> worktree;
    if (plan.wantsWorktree) {
        // None: the folder cannot have one, and the task runs in the folder itself.
        if (auto creation = co_await services_.worktrees->createWorktree(folder)) {
            working = creation->workingDirectory;
            worktree = creation->worktree;
        }
    }
    const std::string resolvedWorking = canonicalOrSelf(working);
    std::exception_ptr startError;
    ConnectorOutcome outcome;
    if (blockedByMerge(resolvedWorking)) {
        startError = std::make_exception_ptr(DispatchFailure("这个会话正在合并"));
    } else {
        if (resolvedWorking != resolved) {
            reserveFolder(resolvedWorking, reserved);
        }
        try {
            if (plan.hub) {
                outcome = co_await plan.hub->startTaskForAgent(plan.acpAgent, working, payload.prompt, plan.images);
            } else {
                ModelSelection model{payload.model, payload.effort};
                outcome = co_await plan.connector->startTaskWithModel(working, payload.prompt, plan.images, std::move(model));
            }
        } catch (...) {
            startError = std::current_exception();
        }
    }
    if (startError) {
        if (worktree) {
            std::exception_ptr removal;
            try {
                co_await services_.worktrees->removeWorktree(*worktree);
            } catch (...) {
                removal = std::current_exception();
            }
            if (removal) {
                log().warning("删除没用上的 worktree 失败：", logPrivate(errorText(removal)));
            }
        }
        std::rethrow_exception(startError);
    }
    co_return outcome;
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::recordStarted(ConnectorOutcome outcome, StartPlan& plan) {
    const std::string taskId = qualifiedTaskId(outcome.taskId, plan.kind);
    co_await store_->takeLiveOwnership(taskId);
    if (!outcome.retainsLiveOwnership) {
        co_await store_->releaseLiveOwnership(taskId);
    }
    // An ok is only given for a task that a crash right after it cannot make the host forget.
    if (!co_await store_->savePhoneStarted(taskId)) {
        plan.createdFolder.reset();  // the task runs in it
        throw DispatchFailure(std::string(phoneTaskNotSaved), taskId);
    }
    co_return PerformResult{taskId, 0, !(outcome.runsUnderWendro && plan.connector->ownsAgentProcess())};
}

// ---------------------------------------------------------------------------------------------
// Follow-ups

namespace {

asio::awaitable<ConnectorOutcome> followUpOperation(std::shared_ptr<TaskConnector> connector, std::string taskId,
                                                    std::string prompt, ImageFiles images, ModelSelection model) {
    co_return co_await connector->followUpWithModel(std::move(taskId), std::move(prompt), std::move(images), std::move(model));
}

}  // namespace

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::followUp(const Command& command) {
    const auto payload = *command.payload<Command::FollowUp>();
    const std::string& taskId = payload.taskId;
    auto record = co_await store_->task(taskId);
    if (record && record->worktreePath && !pathExists(*record->worktreePath)) {
        throw DispatchFailure("这个会话所在的 worktree 已经删掉了，没法在原来的目录里续聊：" + *record->worktreePath, taskId);
    }
    std::optional<std::string> project;
    if (payload.autoApprove) {
        record = co_await store_->task(taskId);
        if (record) {
            const ConnectorKind kind = connectorKind(record->source);
            if (!capabilitiesOf(kind).autoApprove) {
                throw DispatchFailure("这个 agent 不支持自动批准", taskId);
            }
            if (record->outsideProject.value_or(false)) {
                if (*payload.autoApprove) {
                    throw DispatchFailure("不在项目中的会话不能开自动批准", taskId);
                }
            } else {
                project = record->projectPath;
            }
        }
    }
    auto turnEnds = std::make_shared<std::int64_t>(0);
    auto self = shared_from_this();
    TaskOperation operation = [self, command, project, turnEnds](std::shared_ptr<TaskConnector> connector) {
        return self->followUpOnConnector(std::move(connector), command, project, turnEnds);
    };
    auto guarded = co_await runOnTaskConnector(taskId, std::move(operation));
    const bool counts = guarded.ranUnderWendro;
    co_return PerformResult{guarded.taskId, counts && guarded.taskId == taskId ? *turnEnds : 0, !counts};
}

asio::awaitable<ConnectorOutcome> CommandDispatcher::followUpOnConnector(std::shared_ptr<TaskConnector> connector,
                                                                         Command command, std::optional<std::string> project,
                                                                         std::shared_ptr<std::int64_t> turnEnds) {
    const auto& payload = *command.payload<Command::FollowUp>();
    if (payload.autoApprove && project) {
        co_await store_->setAutoApprove(*payload.autoApprove, *project);
    }
    ImageFiles images = co_await acceptAttachment(command, payload.attachments, connector->kind());
    *turnEnds = co_await store_->turnEndCount(payload.taskId);
    ModelSelection model{payload.model, payload.effort};
    co_return co_await followUpOperation(std::move(connector), payload.taskId, payload.prompt, std::move(images),
                                         std::move(model));
}

}  // namespace wendro
