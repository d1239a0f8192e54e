#pragma once

// The system permission dialog that blocks an agent, captured for the phone: the task store asks
// the inspector, which runs one capture at a time (concurrent callers share it), uploads the
// dialog's screenshot and answers a notice. Notices are kept per dialog for ten minutes, at most
// 32 of them. Every renewal (start-up, pairing, revocation, shutdown) forgets the capture in
// flight and every notice, and decides afresh whether an inspector exists at all: only with a
// capture routine and credentials, never while shutting down. Lives on the main context.

#include "WendroProtocol/RelayBodies.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/SystemPermissionNotice.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/Transition.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

// What a capture routine finds of the dialog in front, if any.
struct SystemPermissionCapture {
    std::string id;  // the dialog's identity
    std::string detectedAt;
    std::string dialogText;
    std::optional<Bytes> png;
};

class PermissionInspection : public std::enable_shared_from_this<PermissionInspection> {
public:
    using Notice = std::optional<SystemPermissionNotice>;
    using Inspector = std::function<asio::awaitable<Notice>()>;
    using Capture = std::function<asio::awaitable<std::optional<SystemPermissionCapture>>()>;
    // Uploads the screenshot under a name for the phone; throws when the relay refuses.
    using Upload = std::function<asio::awaitable<ArtifactUploadResponse>(RelayCredentials, std::string, Bytes)>;

    static constexpr std::chrono::seconds noticeLifetime{600};
    static constexpr std::size_t maxNotices = 32;
    static constexpr std::size_t maxDialogCharacters = 1600;
    static constexpr std::size_t maxScreenshotBytes = 4'194'304;

    // What it reads of the host, on the main context.
    struct HostView {
        std::function<bool()> shuttingDown;
        std::function<std::optional<RelayCredentials>()> credentials;
    };

    // `capture` empty: this computer cannot capture dialogs, so no inspector ever exists.
    static std::shared_ptr<PermissionInspection> make(Clock& clock, Capture capture, Upload upload, HostView host);

    // Forgets the inspection in flight and every notice; answers the inspector to install in the
    // task store and the dispatcher, or none.
    Inspector renew();
    std::uint64_t generation() const { return generation_; }

    // The notice of the dialog in front, or none (no dialog, or the pairing, the host or the
    // renewal changed meanwhile).
    asio::awaitable<Notice> inspect();

    std::size_t cachedNoticeCount() const { return notices_.size(); }

private:
    PermissionInspection(Clock& clock, Capture capture, Upload upload, HostView host);

    struct Inspection {
        Transition task;
        std::shared_ptr<Notice> result;
        std::shared_ptr<bool> cancelled;
    };
    struct Cached {
        SystemPermissionNotice notice;
        Clock::WallTime at;
    };

    bool stillCurrent(const RelayCredentials& started, std::uint64_t generation, const bool& cancelled) const;
    static asio::awaitable<void> runInspection(std::weak_ptr<PermissionInspection> weak, RelayCredentials credentials,
                                               std::uint64_t generation, std::shared_ptr<Notice> out,
                                               std::shared_ptr<bool> cancelled);
    asio::awaitable<Notice> capturePermissionNotice(RelayCredentials credentials, std::uint64_t generation,
                                                    std::shared_ptr<bool> cancelled);

    Clock& clock_;
    Capture capture_;
    Upload upload_;
    HostView host_;
    std::uint64_t generation_ = 0;
    std::optional<Inspection> inspection_;
    std::map<std::string, Cached> notices_;
};

}  // namespace wendro
