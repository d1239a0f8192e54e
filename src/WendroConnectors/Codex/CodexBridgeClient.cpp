#include "WendroConnectors/Codex/CodexBridgeClient.hpp"

#include "WendroProtocol/URL.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"

#include <vector>

namespace wendro {

namespace {

std::string kindText(CodexBridgeError::Kind kind, int status) {
    switch (kind) {
    case CodexBridgeError::Kind::rejected: return "Codex bridge answered " + std::to_string(status);
    case CodexBridgeError::Kind::closed: return "Codex bridge link closed";
    case CodexBridgeError::Kind::invalidMessage: return "Codex bridge message has the wrong shape";
    }
    return "Codex bridge error";
}

// One exchange with the bridge; throws the transport's error, CodexBridgeError or a decoding
// error. Only the session is needed, so a held poll keeps the link's state alive no longer.
asio::awaitable<JSONValue> post(std::shared_ptr<URLSession> session, CodexBridgeDescriptor descriptor, std::string path,
                                JSONValue body) {
    auto url = URL::parse("http://127.0.0.1:" + std::to_string(descriptor.port) + path);
    if (!url) throw CodexBridgeError(CodexBridgeError::Kind::invalidMessage);
    URLRequest request;
    request.method = "POST";
    request.url = *url;
    request.headers = {{"Authorization", "Bearer " + descriptor.token}, {"Content-Type", "application/json"}};
    request.body = body.serialized();
    request.timeout = CodexBridgeProcessLauncher::exchangeTimeout;
    request.maxResponseBytes = CodexBridgeProcessLauncher::maxAnswerBytes;
    const URLResponse response = co_await session->data(std::move(request));
    if (response.status != 200) throw CodexBridgeError(CodexBridgeError::Kind::rejected, response.status);
    co_return JSONValue::parse(response.body);
}

class RemoteState : public std::enable_shared_from_this<RemoteState> {
public:
    struct Handshake {
        std::string session;
        JSONValue initialize;
    };

    RemoteState(asio::any_io_executor executor, CodexBridgeDescriptor descriptor)
        : executor_(std::move(executor)), descriptor_(std::move(descriptor)) {
        UncachedURLSession::Configuration configuration;
        configuration.resourceTimeout = CodexBridgeProcessLauncher::exchangeTimeout;
        // One held poll beside the sends of a turn and an answer.
        configuration.maxConcurrent = 4;
        session_ = std::make_shared<UncachedURLSession>(configuration);
    }
    ~RemoteState() { pollTask_.cancel(); }

    Channel<std::string>& output() { return output_; }

    asio::awaitable<void> send(JSONValue message) {
        if (closed_) throw CodexBridgeError(CodexBridgeError::Kind::closed);
        const Handshake handshake = co_await this->handshake();
        const JSONValue* methodValue = message["method"];
        const std::string* method = methodValue ? methodValue->stringValue() : nullptr;
        if (method && *method == "initialize") {
            // The bridge ran the app-server's initialize for the desktop app; its result stands.
            const JSONValue* id = message["id"];
            if (!id) throw CodexBridgeError(CodexBridgeError::Kind::invalidMessage);
            JSONValue::Object answer;
            answer.emplace("id", *id);
            answer.emplace("result", handshake.initialize);
            deliver(JSONValue(std::move(answer)));
            co_return;
        }
        if (method && *method == "initialized") {
            if (!pollStarted_) {
                pollStarted_ = true;
                pollTask_ = spawnTask(executor_, "codexbridge.poll", pollLoop(weak_from_this(), session_, descriptor_));
            }
            co_return;
        }
        if (closed_) throw CodexBridgeError(CodexBridgeError::Kind::closed);
        JSONValue::Object body;
        body.emplace("session", handshake.session);
        body.emplace("message", std::move(message));
        (void)co_await post(session_, descriptor_, "/send", JSONValue(std::move(body)));
    }

    // One /connect for every caller; a failed one stays failed for this link.
    asio::awaitable<Handshake> handshake() {
        if (handshake_) co_return *handshake_;
        if (connectFailure_) std::rethrow_exception(connectFailure_);
        if (connecting_) {
            auto turn = OneShotContinuation<>::create();
            connectWaiters_.push_back(turn);
            co_await turn->value();
            if (connectFailure_) std::rethrow_exception(connectFailure_);
            co_return *handshake_;
        }
        connecting_ = true;
        try {
            JSONValue answer = co_await post(session_, descriptor_, "/connect", JSONValue::Object{});
            const JSONValue* session = answer["session"];
            const JSONValue* initialize = answer["initialize"];
            if (!session || !session->stringValue() || !initialize)
                throw CodexBridgeError(CodexBridgeError::Kind::invalidMessage);
            handshake_ = Handshake{*session->stringValue(), *initialize};
        } catch (...) {
            connectFailure_ = std::current_exception();
        }
        auto waiters = std::move(connectWaiters_);
        for (auto& waiter : waiters) waiter->resumeReturning();
        if (connectFailure_) std::rethrow_exception(connectFailure_);
        co_return *handshake_;
    }

    void deliver(const JSONValue& message) {
        if (closed_) return;
        try {
            output_.send(message.serialized() + "\n");
        } catch (const JSONValueEncodingError&) {
        }
    }

    void finish(std::int32_t status) {
        if (closed_) return;
        closed_ = true;
        // A poll the bridge holds ends by its own hold time; its answer is dropped.
        pollTask_.cancel();
        output_.close();
        exit_ = CodexProcessExit{status, std::nullopt};
        auto waiters = std::move(exitWaiters_);
        for (auto& waiter : waiters) waiter->resumeReturning(*exit_);
    }

    asio::awaitable<CodexProcessExit> waitForExit() {
        if (exit_) co_return *exit_;
        auto box = OneShotContinuation<CodexProcessExit>::create();
        exitWaiters_.push_back(box);
        try {
            co_return co_await box->value();
        } catch (...) {
            co_return CodexProcessExit{-1, std::nullopt};
        }
    }

private:
    static asio::awaitable<void> pollLoop(std::weak_ptr<RemoteState> weak, std::shared_ptr<URLSession> session,
                                          CodexBridgeDescriptor descriptor) {
        for (;;) {
            std::string sessionId;
            {
                auto self = weak.lock();
                if (!self) co_return;
                try {
                    Handshake handshake = co_await self->handshake();
                    sessionId = handshake.session;
                } catch (...) {
                    self->finish(-1);
                    co_return;
                }
                if (self->closed_) co_return;
            }
            std::optional<JSONValue> answer;
            JSONValue::Object body;
            body.emplace("session", sessionId);
            try {
                answer = co_await post(session, descriptor, "/poll", JSONValue(std::move(body)));
            } catch (...) {
            }
            auto self = weak.lock();
            if (!self || self->closed_) co_return;
            const JSONValue::Array* messages = answer ? answer->arrayValue() : nullptr;
            if (!messages) {
                self->finish(-1);
                co_return;
            }
            for (const auto& message : *messages) self->deliver(message);
        }
    }

    asio::any_io_executor executor_;
    CodexBridgeDescriptor descriptor_;
    std::shared_ptr<URLSession> session_;
    Channel<std::string> output_{Channel<std::string>::unbounded};
    bool connecting_ = false;
    std::optional<Handshake> handshake_;
    std::exception_ptr connectFailure_;
    std::vector<std::shared_ptr<OneShotContinuation<>>> connectWaiters_;
    bool pollStarted_ = false;
    TaskHandle pollTask_;
    bool closed_ = false;
    std::optional<CodexProcessExit> exit_;
    std::vector<std::shared_ptr<OneShotContinuation<CodexProcessExit>>> exitWaiters_;
};

class CodexBridgeProcessHandle final : public CodexProcessHandle {
public:
    explicit CodexBridgeProcessHandle(std::shared_ptr<RemoteState> state) : state_(std::move(state)) {}
    ~CodexBridgeProcessHandle() override { state_->finish(0); }

    // One JSON line per piece.
    asio::awaitable<std::optional<std::string>> nextLine() override { co_return co_await state_->output().receive(); }

    asio::awaitable<void> writeStdin(std::string data) override {
        const auto lines = splitAtLineFeeds(data);
        for (const std::string_view line : lines)
            if (!line.empty()) co_await state_->send(JSONValue::parse(line));
    }

    void terminate() override { state_->finish(0); }
    asio::awaitable<CodexProcessExit> waitForExit() override { co_return co_await state_->waitForExit(); }

private:
    std::shared_ptr<RemoteState> state_;
};

}  // namespace

CodexBridgeError::CodexBridgeError(Kind kindValue, int statusValue)
    : std::runtime_error(kindText(kindValue, statusValue)), kind(kindValue), status(statusValue) {}

std::shared_ptr<CodexProcessHandle> CodexBridgeProcessLauncher::launch(const asio::any_io_executor& executor) {
    return std::make_shared<CodexBridgeProcessHandle>(std::make_shared<RemoteState>(executor, descriptor_));
}

}  // namespace wendro
