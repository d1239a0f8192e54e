// Phone turns: starting and resuming claude in stream-JSON mode, the turn's input, queued
// follow-ups, the end of a turn and interrupts.
#include "WendroConnectors/Claude/ClaudeConnector.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/PollingReadability.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectors/Claude/ClaudeConnectorLaunch.hpp"
#include "WendroConnectors/Claude/ClaudeFailure.hpp"
#include "WendroConnectors/Claude/ClaudeProcess.hpp"
#include "WendroConnectors/Claude/ClaudeText.hpp"
#include "WendroConnectors/Claude/ClaudeToolsInjection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace wendro {

namespace {

constexpr std::string_view exitedEarly = "claude 退出了，没有拿到 session id";
constexpr std::string_view timedOut = "等 claude 回应超时";
constexpr std::string_view unknownSession = "找不到这个 Claude 会话，不能接着聊";

bool isError(const std::exception_ptr& error, std::string_view message) {
    try {
        std::rethrow_exception(error);
    } catch (const ConnectorError& e) {
        return e.message() == message && !e.diagnosis() && !e.containsPrivateDetail();
    } catch (...) {
        return false;
    }
}

void endErrorOutput(const std::shared_ptr<ClaudeConnector::Launch>& launch) {
    launch->errorOutput->clearPollingReadabilityHandler();
    launch->errorEnded.finish();
}

asio::awaitable<void> finishReaderLater(Clock* clock, std::shared_ptr<StreamJSONReader> reader,
                                        std::weak_ptr<ClaudeConnector::Launch> launch) {
    try {
        co_await clock->sleepFor(std::chrono::duration_cast<Clock::Duration>(ClaudeConnector::readerFinishDelay));
    } catch (...) {
    }
    reader->finish();
    if (auto held = launch.lock()) endErrorOutput(held);
}

}  // namespace

// --- turn input ---

std::pair<std::optional<std::string>, std::optional<std::string>> ClaudeConnector::validateModelAndEffort(
    const std::optional<std::string>& model, const std::optional<std::string>& effort, const Session* session,
    const std::vector<ModelOption>& options) {
    if (model && !ClaudeSessionHistory::option(*model, options))
        throw ConnectorError("Claude Code 没有「" + *model + "」这个模型");
    std::optional<std::string> passed = model ? model : (session ? session->chosenModel : std::nullopt);
    std::optional<std::string> reference = model ? model
                                                 : (session ? (session->chosenModel ? session->chosenModel : session->model)
                                                            : std::nullopt);
    std::vector<std::string> allowed;
    if (auto option = reference ? ClaudeSessionHistory::option(*reference, options) : std::nullopt)
        allowed = option->efforts.value_or(std::vector<std::string>{});
    else if (!options.empty()) allowed = options.front().efforts.value_or(std::vector<std::string>{});
    const auto offered = [&](const std::string& level) {
        return std::find(allowed.begin(), allowed.end(), level) != allowed.end();
    };
    std::optional<std::string> effortPassed;
    if (effort) {
        if (!offered(*effort)) {
            if (allowed.empty()) throw ConnectorError("这个模型不能调思考强度");
            throw ConnectorError("Claude Code 没有「" + *effort + "」这档思考强度");
        }
        effortPassed = effort;
    } else if (session && session->chosenEffort && offered(*session->chosenEffort)) {
        effortPassed = session->chosenEffort;
    }
    return {passed, effortPassed};
}

std::string ClaudeConnector::imageMediaType(std::string_view file) {
    const std::size_t slash = file.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string_view::npos ? "" : UnicodeText::asciiLowercased(name.substr(dot + 1));
    if (extension == "png") return "image/png";
    if (extension == "heic") return "image/heic";
    if (extension == "webp") return "image/webp";
    if (extension == "gif") return "image/gif";
    return "image/jpeg";
}

std::string ClaudeConnector::userMessageLine(const std::string& prompt,
                                             const std::vector<std::pair<std::vector<std::uint8_t>, std::string>>& images) {
    JSONValue::Array content;
    for (const auto& [bytes, mediaType] : images)
        content.push_back(JSONValue::object(
            {{"type", "image"},
             {"source", JSONValue::object({{"type", "base64"},
                                           {"media_type", mediaType},
                                           {"data", Base64::encode(ByteView(bytes.data(), bytes.size()))}})}}));
    if (!UnicodeText::trimmed(prompt).empty() || images.empty())
        content.push_back(JSONValue::object({{"type", "text"}, {"text", prompt}}));
    JSONValue line = JSONValue::object(
        {{"type", "user"}, {"message", JSONValue::object({{"role", "user"}, {"content", JSONValue(std::move(content))}})}});
    return line.serialized() + "\n";
}

void ClaudeConnector::applyPromptTitle(Session& session, std::string_view prompt, bool hasImages) {
    std::string title(UnicodeText::characterPrefix(UnicodeText::trimmed(prompt), titleLimit));
    if (!title.empty()) {
        session.title = std::move(title);
        session.titleSource = TitleSource::prompt;
    } else if (hasImages) {
        session.title = "图片";
        session.titleSource = TitleSource::placeholder;
    }
}

asio::awaitable<std::string> ClaudeConnector::readImagesLine(const std::string& prompt, const ImageFiles& images) {
    auto job = [prompt, images] {
        std::vector<std::pair<std::vector<std::uint8_t>, std::string>> read;
        for (const std::string& file : images) {
            auto bytes = AtomicFile::read(file);
            if (!bytes) throw ConnectorError("读不到要发送的图片");
            read.emplace_back(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), imageMediaType(file));
        }
        return userMessageLine(prompt, read);
    };
    co_return co_await offActor(std::move(job));
}

// --- the launch ---

asio::awaitable<std::string> ClaudeConnector::awaitSessionID(std::shared_ptr<OneShotContinuation<std::string>> waiter) {
    auto expire = [waiter] { waiter->resumeThrowing(ConnectorError(std::string(timedOut))); };
    co_return co_await valueWithin(waiter, std::chrono::duration_cast<Clock::Duration>(sessionIDTimeout), *clock_,
                                   std::move(expire));
}

// Runs on the reader's thread: the session id wakes the launch's waiter, the control lines go to the
// strand in the order read, the result ends claude's stdin, and the end of the output ends the turn.
class ClaudeConnector::LaunchOutput final : public StreamJSONReader::Listener {
public:
    LaunchOutput(std::weak_ptr<ClaudeConnector> connector, std::shared_ptr<Launch> launch, Strand strand,
                 std::shared_ptr<JobGroup> jobs)
        : connector_(std::move(connector)), launch_(std::move(launch)), strand_(std::move(strand)), jobs_(std::move(jobs)),
          running_(jobs_->hold()) {}

    void sessionStarted(const std::string& sessionID) override { launch_->sessionWaiter->resumeReturning(sessionID); }
    void controlLine(const std::string& line, const std::optional<std::string>& sessionID) override {
        asio::post(strand_, [weak = connector_, launch = launch_, line, sessionID] {
            if (auto self = weak.lock()) queueControlLine(self, launch, line, sessionID, false);
        });
    }
    void overlongLine(std::size_t, const std::string& head) override {
        asio::post(strand_, [weak = connector_, launch = launch_, head] {
            if (auto self = weak.lock()) queueControlLine(self, launch, head, std::nullopt, true);
        });
    }
    void resultSeen() override { launch_->channel->close(); }
    void finished(const StreamJSONReader::Result& result) override {
        launch_->sessionWaiter->resumeThrowing(ConnectorError(std::string(exitedEarly)));
        jobs_->spawn(strand_, endOfOutput(connector_, launch_, result));
        running_.release();
    }

private:
    std::weak_ptr<ClaudeConnector> connector_;
    std::shared_ptr<Launch> launch_;
    Strand strand_;
    std::shared_ptr<JobGroup> jobs_;
    // From the launch to the end of the output (which comes after the process's exit).
    JobGroup::Hold running_;
};

asio::awaitable<ClaudeConnector::LaunchResult> ClaudeConnector::launchProcess(ClaudeLaunchSpec spec, std::string projectPath,
                                                                              std::string input) {
    ClaudeLauncher::Spawned spawned = co_await launcher_.spawn(spec, projectPath);
    ChildProcess& child = spawned.child;

    auto launch = std::make_shared<Launch>();
    launch->projectPath = projectPath;
    launch->channel = ClaudeControlChannel::create(strand(), std::move(child.stdinPipe));
    launch->reader = StreamJSONReader::create(FileHandle::adopt(child.stdoutPipe.release()));
    const auto strand = this->strand();
    launch->reader->setListener(std::make_shared<LaunchOutput>(weak_from_this(), launch, strand, jobs_));
    launch->errorOutput = FileHandle::adopt(child.stderrPipe.release());
    launch->errorOutput->setPollingReadabilityHandler(
        [tail = launch->errorTail, weak = std::weak_ptr<Launch>(launch), strand](FileHandle& handle) {
            std::string chunk = handle.readAvailable();
            if (!chunk.empty()) {
                tail->append(chunk);
                return;
            }
            handle.clearPollingReadabilityHandler();
            asio::post(strand, [weak] {
                if (auto held = weak.lock()) held->errorEnded.finish();
            });
        });
    auto channel = launch->channel;
    Clock* clock = clock_;
    auto reader = launch->reader;
    auto jobs = jobs_;
    // Counts the child until it has been reaped.
    auto running = std::make_shared<JobGroup::Hold>(jobs_->hold());
    std::weak_ptr<Launch> held = launch;
    launch->process = ClaudeProcess::watch(strand, *clock_, std::move(child), std::move(spawned.mcpConfig),
                                           [channel, reader, held, clock, strand, jobs, running] {
                                               channel->close();
                                               // The connector's end does not wait out the delay: the output ends at once then.
                                               jobs->spawn(strand, finishReaderLater(clock, reader, held), JobGroup::stopAtEnd);
                                           });
    launch->reader->start();
    launch->channel->send(std::move(input));
    turns_.addUnnamed(launch->process);

    std::exception_ptr failure;
    std::string id;
    try {
        id = co_await awaitSessionID(launch->sessionWaiter);
    } catch (...) {
        failure = std::current_exception();
    }
    turns_.removeUnnamed(launch->process);
    if (failure) {
        launch->channel->close();
        launch->gate->resumeReturning();
        // A claude that never says who it is would otherwise run on unseen.
        if (isError(failure, timedOut)) launch->process->terminate();
        if (isError(failure, exitedEarly)) {
            // Such a claude says why on its error output only.
            co_await launch->errorEnded.wait();
            if (auto why = launch->errorTail->reason())
                failure = std::make_exception_ptr(ConnectorError(std::string(exitedEarly) + "：" + *why, true));
        }
        std::rethrow_exception(failure);
    }
    launch->registered = true;
    // One that said who it is only after the connector's end began would keep that end waiting.
    if (jobs_->isEnding()) launch->process->terminate();
    turns_.own(id, launch->process);
    approvals_.setControl(id, launch->channel);
    co_return LaunchResult{id, launch->gate, launch};
}

asio::awaitable<ClaudeConnector::LaunchAttempt> ClaudeConnector::attemptLaunch(ClaudeLaunchSpec spec, std::string projectPath,
                                                                               std::string input) {
    LaunchAttempt attempt;
    try {
        attempt.launched = co_await launchProcess(std::move(spec), std::move(projectPath), std::move(input));
    } catch (...) {
        attempt.failure = std::current_exception();
    }
    co_return attempt;
}

void ClaudeConnector::takeOverPendingRequest(Session& fresh) const {
    // Events of the running process may have made the session first, with a request pending.
    auto earlier = sessions_.find(fresh.sessionID);
    if (earlier == sessions_.end() || !earlier->second.pendingRequest) return;
    fresh.pendingRequest = earlier->second.pendingRequest;
    fresh.status = earlier->second.status;
    if (fresh.status != TaskStatus::failed) fresh.failureDiagnosis.reset();
}

// --- starting a session ---

asio::awaitable<ConnectorOutcome> ClaudeConnector::startTask(std::string projectPath, std::string prompt, ImageFiles images) {
    co_return co_await onActor(startHere(std::move(projectPath), std::move(prompt), std::move(images), {}));
}

asio::awaitable<ConnectorOutcome> ClaudeConnector::startTaskWithModel(std::string projectPath, std::string prompt,
                                                                      ImageFiles images, ModelSelection model) {
    co_return co_await onActor(startHere(std::move(projectPath), std::move(prompt), std::move(images), std::move(model)));
}

asio::awaitable<ConnectorOutcome> ClaudeConnector::startHere(std::string projectPath, std::string prompt, ImageFiles images,
                                                             ModelSelection choice) {
    // The connector's end waits for a start in progress (and it does not try again meanwhile).
    [[maybe_unused]] JobGroup::Hold starting = jobs_->hold();
    co_await refreshEffortLevels();
    const auto options = models_.modelOptions().value_or(std::vector<ModelOption>{});
    auto [model, effort] = validateModelAndEffort(choice.model, choice.effort, nullptr, options);
    std::string line = co_await readImagesLine(prompt, images);
    ClaudeLaunchSpec spec;
    spec.model = model;
    spec.effort = effort;
    spec.injection = AgentToolsInjection::prepare(tools_(), *registry_, std::nullopt);
    if (auto name = ClaudeText::sessionName(prompt)) line += ClaudeControlOutput::renameRequest(RandomID::uuid(), *name);

    LaunchAttempt attempt = co_await attemptLaunch(spec, projectPath, line);
    if (attempt.failure) std::rethrow_exception(attempt.failure);
    std::optional<LaunchResult>& launched = attempt.launched;

    const std::string id = launched->sessionID;
    Session session = makeSession(id, projectPath, TaskOrigin::watch);
    session.chosenModel = model;
    session.chosenEffort = effort;
    applyPromptTitle(session, prompt, !images.empty());
    takeOverPendingRequest(session);
    sessions_.insert_or_assign(id, std::move(session));
    resumePresenceSweep();
    launched->gate->resumeReturning();
    if (spec.injection) registry_->bind(spec.injection->token, taskId(id));
    co_await schedulePublish(true);
    co_return outcome(id);
}

// --- follow-ups and resuming ---

asio::awaitable<ConnectorOutcome> ClaudeConnector::followUp(std::string taskId, std::string prompt, ImageFiles images) {
    co_return co_await onActor(followUpHere(std::move(taskId), std::move(prompt), std::move(images), {}));
}

asio::awaitable<ConnectorOutcome> ClaudeConnector::followUpWithModel(std::string taskId, std::string prompt, ImageFiles images,
                                                                     ModelSelection model) {
    co_return co_await onActor(followUpHere(std::move(taskId), std::move(prompt), std::move(images), std::move(model)));
}

asio::awaitable<ConnectorOutcome> ClaudeConnector::followUpHere(std::string taskId, std::string prompt, ImageFiles images,
                                                                ModelSelection choice) {
    const std::string id = sessionID(taskId);
    co_await refreshEffortLevels();
    std::optional<std::string> model, effort;
    {
        auto found = sessions_.find(id);
        const Session* session = found == sessions_.end() ? nullptr : &found->second;
        if (choice.isEmpty()) {
            if (session) {
                model = session->chosenModel;
                effort = session->chosenEffort;
            }
        } else {
            std::tie(model, effort) = validateModelAndEffort(choice.model, choice.effort, session,
                                                             models_.modelOptions().value_or(std::vector<ModelOption>{}));
            if (found != sessions_.end()) {
                found->second.chosenModel = model;
                found->second.chosenEffort = effort;
            }
        }
    }
    if (const auto question = approvals_.questionOf(id)) {
        const auto& [requestKey, hold] = *question;
        if (!images.empty()) throw ConnectorError("Claude 正在等你回答问题，先回答再发图");
        const std::string text(UnicodeText::trimmed(prompt));
        if (!text.empty()) {
            auto decision = ClaudePermissionDecision::allow(hold.asked.inputWithAnswers(hold.asked.sameAnswerForAll(text)));
            if (co_await deliverDecision(requestKey, id, std::move(decision))) co_return outcome(id);
        }
    }
    std::string line = co_await readImagesLine(prompt, images);
    QueuedTurn turn{prompt, std::move(line), !images.empty(), model, effort};
    if (turns_.isOwnTurn(id)) {
        turns_.queue(id, std::move(turn));
        co_return outcome(id);
    }
    const std::string resumed = co_await resumeTurn(id, std::move(turn));
    co_await schedulePublish(true);
    co_return outcome(resumed);
}

asio::awaitable<std::string> ClaudeConnector::resumeTurn(std::string id, QueuedTurn turn) {
    [[maybe_unused]] JobGroup::Hold starting = jobs_->hold();
    auto known = sessions_.find(id);
    // Never in the daemon's own folder: a session we do not know has no folder of its own here.
    if (known == sessions_.end()) throw ConnectorError(std::string(unknownSession));
    const std::string projectPath = known->second.projectPath;
    turns_.beginLaunch(id);
    ClaudeLaunchSpec spec;
    spec.resume = id;
    spec.model = turn.model;
    spec.effort = turn.effort;
    spec.injection = AgentToolsInjection::prepare(tools_(), *registry_, taskId(id));
    LaunchAttempt attempt = co_await attemptLaunch(spec, projectPath, turn.input);
    if (attempt.failure) {
        turns_.endLaunch(id);
        std::rethrow_exception(attempt.failure);
    }
    std::optional<LaunchResult>& launched = attempt.launched;
    const std::string newID = launched->sessionID;
    if (newID != id) {
        Session session = makeSession(newID, projectPath, TaskOrigin::watch);
        takeOverPendingRequest(session);
        applyPromptTitle(session, turn.prompt, turn.hasImages);
        if (auto old = sessions_.find(id); old != sessions_.end()) {
            session.model = old->second.model;
            session.chosenModel = old->second.chosenModel;
            session.chosenEffort = old->second.chosenEffort;
            const Session previous = old->second;
            sessions_.erase(old);
            dropPendingHold(previous);
        }
        sessions_.insert_or_assign(newID, std::move(session));
        resumePresenceSweep();
        turns_.supersede(id);
        launched->gate->resumeReturning();
        co_await schedulePublish(true);
    } else {
        bool heldByThisProcess = false;
        if (auto session = sessions_.find(id); session != sessions_.end() && session->second.pendingRequest)
            heldByThisProcess = approvals_.heldOnControlOf(session->second.pendingRequest->id, id);
        if (auto event = syntheticHookEvent(ClaudeHookEvent::Kind::userPromptSubmit, id, projectPath))
            updateSession(*event, [heldByThisProcess](Session& session, const ClaudeHookEvent&) {
                if (heldByThisProcess) return;
                session.status = TaskStatus::running;
                session.failureDiagnosis.reset();
            });
        launched->gate->resumeReturning();
        co_await schedulePublish(true);
    }
    if (spec.injection) registry_->bind(spec.injection->token, taskId(newID));
    turns_.endLaunch(id);
    co_return newID;
}

// --- the end of a turn ---

asio::awaitable<void> ClaudeConnector::endOfOutput(std::weak_ptr<ClaudeConnector> weak, std::shared_ptr<Launch> launch,
                                                   StreamJSONReader::Result result) {
    co_await launch->gate->value();
    // Control lines read before the end are handled before the turn ends.
    if (launch->draining) {
        auto drained = OneShotContinuation<void>::create();
        launch->drainedWaiters.push_back(drained);
        co_await drained->value();
    }
    // The reader's listener holds the launch: let it go, nothing more can come.
    launch->reader->setListener(nullptr);
    auto self = weak.lock();
    if (!self || !launch->registered) co_return;
    co_await launch->errorEnded.wait();
    co_await self->drainQueuedTurns(std::move(result), launch);
}

asio::awaitable<void> ClaudeConnector::drainQueuedTurns(StreamJSONReader::Result result, std::shared_ptr<Launch> launch) {
    if (!result.sessionID) co_return;
    const std::string id = *result.sessionID;
    turns_.release(id, launch->process);
    approvals_.dropControl(id, launch->channel);
    launch->channel->close();
    approvals_.forgetChannel(launch->channel);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) co_return;
    const std::string projectPath = found->second.projectPath;
    std::optional<QueuedTurn> next = turns_.nextQueued(id);
    if (auto event = syntheticHookEvent(ClaudeHookEvent::Kind::stop, id, projectPath)) {
        const QueuedTurn* pending = next ? &*next : nullptr;
        const std::optional<std::string> errorOutput = launch->errorTail->reason();
        updateSession(
            *event, [&](Session& session, const ClaudeHookEvent&) { applyTurnResult(session, pending, result, errorOutput); });
    }
    if (!next) {
        co_await schedulePublish(true);
        co_return;
    }
    std::exception_ptr failure;
    try {
        const std::string resumed = co_await resumeTurn(id, std::move(*next));
        if (resumed != id) turns_.moveQueued(id, resumed);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        turns_.dropQueued(id);
        auto session = sessions_.find(id);
        const std::string cwd = session == sessions_.end() ? "" : session->second.projectPath;
        if (auto event = syntheticHookEvent(ClaudeHookEvent::Kind::stop, id, cwd))
            updateSession(*event, [&](Session& s, const ClaudeHookEvent&) { applyLaunchFailure(s, failure); });
    }
    co_await schedulePublish(true);
}

void ClaudeConnector::applyTurnResult(Session& session, const QueuedTurn* next, const StreamJSONReader::Result& result,
                                      const std::optional<std::string>& errorOutput) {
    if (session.status != TaskStatus::interrupted && !next) {
        session.status = result.failed ? TaskStatus::failed : TaskStatus::completed;
        if (result.failed) {
            if (auto diagnosis = classifyClaudeUsageLimit(result.errorText)) session.failureDiagnosis = diagnosis;
        } else {
            session.failureDiagnosis.reset();
        }
    }
    session.pendingRequest.reset();
    std::string text(UnicodeText::trimmed(result.lastText.value_or("")));
    // A claude that failed before it answered says why on its error output only.
    if (text.empty() && result.failed && !result.errorText && session.status == TaskStatus::failed && errorOutput)
        text = *errorOutput;
    if (!text.empty()) session.lastMessage = ClaudeText::prefix(text, lastMessageLimit);
}

void ClaudeConnector::applyLaunchFailure(Session& session, const std::exception_ptr& error) {
    session.status = TaskStatus::failed;
    std::string description;
    std::optional<FailureDiagnosis> diagnosis;
    try {
        std::rethrow_exception(error);
    } catch (const ConnectorError& e) {
        description = e.message();
        diagnosis = e.diagnosis();
    } catch (const FailureDiagnosing& e) {
        diagnosis = e.diagnosis();
        if (const auto* standard = dynamic_cast<const std::exception*>(&e)) description = standard->what();
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
    }
    session.lastMessage = ClaudeText::prefix(description, lastMessageLimit);
    session.failureDiagnosis = diagnosis;
}

// --- interrupts ---

asio::awaitable<ConnectorOutcome> ClaudeConnector::interrupt(std::string taskId) {
    co_return co_await onActor(interruptHere(std::move(taskId)));
}

asio::awaitable<ConnectorOutcome> ClaudeConnector::interruptHere(std::string taskId) {
    const std::string id = sessionID(taskId);
    const auto process = turns_.runningProcess(id);
    if (!process) throw ConnectorError("这个会话是在电脑上启动的，只能在电脑上中断");
    process->interrupt();
    turns_.dropQueued(id);
    auto session = sessions_.find(id);
    std::string projectPath;
    if (session != sessions_.end()) {
        projectPath = session->second.projectPath;
        const Session current = session->second;
        dropPendingHold(current);
    }
    if (auto event = syntheticHookEvent(ClaudeHookEvent::Kind::stop, id, projectPath))
        updateSession(*event, [](Session& s, const ClaudeHookEvent&) {
            s.status = TaskStatus::interrupted;
            s.pendingRequest.reset();
            s.failureDiagnosis.reset();
        });
    co_await schedulePublish(true);
    co_return outcome(id);
}

}  // namespace wendro
