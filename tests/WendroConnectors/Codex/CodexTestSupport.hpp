#pragma once

// An app-server process played inside the test: it records what the client writes, answers
// requests from a table (or leaves them open), and says whatever lines the test gives it.

#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectors/Codex/CodexAppServerError.hpp"
#include "WendroConnectors/Codex/CodexMessage.hpp"
#include "WendroConnectors/Codex/CodexProcessLauncher.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro::codextest {

class ScriptedProcess final : public CodexProcessHandle {
public:
    // Answers a request: a result, or an error (code, message); none leaves it open.
    struct Answer {
        std::optional<JSONValue> result;
        std::optional<std::pair<std::int64_t, std::string>> error;
    };
    using Responder = std::function<std::optional<Answer>(const CodexIncomingMessage& request, ScriptedProcess&)>;

    Channel<std::string> output{Channel<std::string>::unbounded};
    std::vector<CodexIncomingMessage> received;
    std::vector<std::string> lines;  // as written
    Responder responder;
    bool terminated = false;
    CodexProcessExit exitWith{0, std::nullopt};

    void say(const std::string& line) { output.send(line + "\n"); }
    void sayRaw(const std::string& bytes) { output.send(bytes); }
    void sayJSON(const JSONValue& value) { say(value.serialized()); }
    void end(std::optional<CodexProcessExit> exit = std::nullopt) {
        if (exit) exitWith = *exit;
        output.close();
        ended_ = true;
        stdinClosed_ = true;
        for (auto& waiter : waiters_) waiter->resumeReturning(exitWith);
        waiters_.clear();
    }

    // The requests written so far with this method.
    std::vector<CodexIncomingMessage> requests(const std::string& method) const {
        std::vector<CodexIncomingMessage> out;
        for (const auto& m : received) {
            if (m.method == method && m.form == CodexIncomingMessage::Form::request) out.push_back(m);
        }
        return out;
    }
    // The answers this side wrote (responses and failures).
    std::vector<CodexIncomingMessage> answers() const {
        std::vector<CodexIncomingMessage> out;
        for (const auto& m : received) {
            if (m.form == CodexIncomingMessage::Form::response || m.form == CodexIncomingMessage::Form::failure) {
                out.push_back(m);
            }
        }
        return out;
    }

    asio::awaitable<std::optional<std::string>> nextLine() override { co_return co_await output.receive(); }

    asio::awaitable<void> writeStdin(std::string data) override {
        if (stdinClosed_) {
            throw CodexAppServerError(CodexAppServerError::Reason::notRunning, "子进程的 stdin 已经关了");
        }
        std::string line = data.substr(0, data.size() - 1);
        lines.push_back(line);
        auto message = CodexIncomingMessage::decode(line);
        if (!message) co_return;
        received.push_back(*message);
        if (message->form != CodexIncomingMessage::Form::request) co_return;
        std::optional<Answer> answer = responder ? responder(*message, *this)
                                                 : std::optional<Answer>(Answer{JSONValue::Object{}, {}});
        if (!answer) co_return;
        JSONValue::Object reply{{"id", message->id.toJSON()}};
        if (answer->error) {
            reply.emplace("error", JSONValue::object({{"code", answer->error->first}, {"message", answer->error->second}}));
        } else {
            reply.emplace("result", answer->result.value_or(JSONValue::Object{}));
        }
        sayJSON(JSONValue(std::move(reply)));
    }

    void terminate() override {
        terminated = true;
        if (!ended_) end();
    }

    asio::awaitable<CodexProcessExit> waitForExit() override {
        if (ended_) co_return exitWith;
        auto box = OneShotContinuation<CodexProcessExit>::create();
        waiters_.push_back(box);
        co_return co_await box->value();
    }

private:
    bool ended_ = false;
    bool stdinClosed_ = false;
    std::vector<std::shared_ptr<OneShotContinuation<CodexProcessExit>>> waiters_;
};

class ScriptedLauncher final : public CodexProcessLauncher {
public:
    std::vector<std::shared_ptr<ScriptedProcess>> processes;
    int failuresLeft = 0;
    ScriptedProcess::Responder responder;

    std::shared_ptr<CodexProcessHandle> launch(const asio::any_io_executor&) override {
        if (failuresLeft > 0) {
            --failuresLeft;
            throw CodexAppServerError(CodexAppServerError::Reason::launchFailed, "无法启动 /no/codex：没有这个文件",
                                      FailureDiagnosis::agentNotInstalled());
        }
        auto process = std::make_shared<ScriptedProcess>();
        process->responder = responder;
        processes.push_back(process);
        return process;
    }

    ScriptedProcess& last() { return *processes.back(); }
};

}  // namespace wendro::codextest
