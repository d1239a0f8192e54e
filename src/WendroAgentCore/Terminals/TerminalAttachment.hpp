#pragma once

// One phone WebSocket bound to one terminal session: the sealed hello, the session's recent
// output, the end of the replay and the arming state, then live output out and typed input
// and window sizes in, every message sealed. Anything wrong closes the socket with its code;
// a phone that reads too slowly is cut off rather than holding output without bound.

#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroAgentCore/Terminals/TerminalSessions.hpp"
#include "WendroAgentCore/Workspace/RemoteControlSealing.hpp"
#include "WendroAgentCore/Workspace/WorkspaceArm.hpp"
#include "WendroAgentCore/Workspace/WorkspaceSocket.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

class TerminalAttachment final : public WorkspaceSocketHandler,
                                 public TerminalListener,
                                 public std::enable_shared_from_this<TerminalAttachment> {
public:
    struct Parts {
        std::shared_ptr<WorkspaceSocket> socket;
        std::string sessionId;
        std::shared_ptr<TerminalSessions> terminals;
        std::shared_ptr<RemoteControlSealing> sealing;
        std::uint64_t generation = 0;
        std::shared_ptr<WorkspaceArm> arm;
        std::int64_t maxQueuedBytes = 1'048'576;
        Clock* clock = nullptr;  // required
    };

    explicit TerminalAttachment(Parts parts);

    // Runs the attachment on `executor` until it ends.
    static void start(const std::shared_ptr<TerminalAttachment>& attachment, const asio::any_io_executor& executor,
                      TerminalCipher cipher);

    void opened() override;
    void received(Bytes data, bool text) override;
    void closed() override;

    const std::string& listenerId() const override { return listenerId_; }
    void deliver(const TerminalEvent& event) override;
    void ended() override;
    void displaced() override;

private:
    struct Incoming {
        Bytes data;
        bool text = false;
    };
    struct Start {};
    struct Ended {};
    struct Displaced {};
    struct Overflow {};
    struct ClosedByRelay {};
    using Work = std::variant<Incoming, TerminalEvent, Start, Ended, Displaced, Overflow, ClosedByRelay>;

    asio::awaitable<void> run(TerminalCipher cipher);
    // Each step answers whether the attachment goes on.
    asio::awaitable<bool> handle(TerminalCipher& cipher, Work item);
    asio::awaitable<bool> bind(TerminalCipher& cipher);
    asio::awaitable<bool> receiveFrame(TerminalCipher& cipher, const Incoming& incoming);
    asio::awaitable<bool> forwardInput(TerminalCipher& cipher, const TerminalMessage::Input& input);
    asio::awaitable<bool> forwardOutput(TerminalCipher& cipher, const TerminalEvent& event);
    asio::awaitable<bool> send(TerminalCipher& cipher, const TerminalMessage& message);
    asio::awaitable<void> closeWith(int code, std::string_view reason);

    const std::string listenerId_;
    const Parts parts_;
    Channel<Work> inbox_;
    std::mutex mutex_;
    std::int64_t queuedBytes_ = 0;
    bool overflowed_ = false;
    // Touched only by the loop: the session once looked up, bound once the handshake is through.
    std::shared_ptr<TerminalSession> session_;
    bool bound_ = false;
    bool verified_ = false;
    std::optional<Clock::SteadyTime> lastLockNotice_;
};

}  // namespace wendro
