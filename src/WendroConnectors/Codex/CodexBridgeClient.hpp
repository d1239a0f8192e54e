#pragma once

// The daemon's side of the Codex desktop bridge: a launcher whose "process" is the app-server
// the bridge shares with the desktop app. Lines written to it become requests to the bridge's
// loopback endpoint; the answers of a long poll come back as output lines. The app-server
// client runs on it unchanged.

#include "WendroConnectors/Codex/CodexBridgeDescriptor.hpp"
#include "WendroConnectors/Codex/CodexProcessLauncher.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace wendro {

// A failed exchange with the bridge: it answered another status than 200 (0: no HTTP answer),
// the link has ended, or a line or an answer did not have the required shape.
class CodexBridgeError : public std::runtime_error {
public:
    enum class Kind { rejected, closed, invalidMessage };
    CodexBridgeError(Kind kindValue, int statusValue = 0);
    Kind kind;
    int status;
    bool operator==(const CodexBridgeError& other) const { return kind == other.kind && status == other.status; }
};

class CodexBridgeProcessLauncher final : public CodexProcessLauncher {
public:
    // Longer than the bridge's 20-second hold of a poll.
    static constexpr std::chrono::seconds exchangeTimeout{30};
    // A poll answer may carry the bridge's whole queue for the daemon.
    static constexpr std::size_t maxAnswerBytes = 33'554'432 + 65'536;

    explicit CodexBridgeProcessLauncher(CodexBridgeDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
    const CodexBridgeDescriptor& descriptor() const { return descriptor_; }

    // Never fails and does no input or output: the first write makes the first request.
    std::shared_ptr<CodexProcessHandle> launch(const asio::any_io_executor& executor) override;

private:
    CodexBridgeDescriptor descriptor_;
};

}  // namespace wendro
