#pragma once

// The screen part of the workspace channel. This computer has no screen service: the one
// screen answers its status but never starts, and the workspace service builds none.

#include "WendroProtocol/WorkspaceRecords.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class RemoteControlSealing;
class WorkspaceArm;

struct RemoteControlStatus {
    using Display = WorkspaceStatus::Display;
    bool accessibility = false;
    bool screenCapture = false;
    bool secureInput = false;
    bool armed = false;
    bool streaming = false;
    std::string frontmost;
    std::vector<Display> displays;

    bool operator==(const RemoteControlStatus&) const = default;
    void toJSON(Encoder& e) const;
    static RemoteControlStatus fromJSON(const Decoder& d);
};

class WorkspaceScreen {
public:
    virtual ~WorkspaceScreen() = default;
    virtual asio::awaitable<void> start() = 0;
    virtual asio::awaitable<void> stop() = 0;
    virtual std::optional<std::uint16_t> port() const = 0;
    virtual RemoteControlStatus status() const = 0;
};

class RemoteControlServer final : public WorkspaceScreen {
public:
    class Failure : public std::runtime_error {
    public:
        enum class Kind { listenerFailed, noPortAssigned };
        static Failure listenerFailed(std::string text) { return Failure(Kind::listenerFailed, std::move(text)); }
        static Failure noPortAssigned() { return Failure(Kind::noPortAssigned, "noPortAssigned"); }
        Kind kind;
        std::string text;  // the listener's failure, for listenerFailed

    private:
        Failure(Kind kindValue, std::string textValue)
            : std::runtime_error(textValue), kind(kindValue),
              text(kindValue == Kind::listenerFailed ? textValue : std::string()) {}
    };

    RemoteControlServer(std::shared_ptr<RemoteControlSealing> sealing, std::shared_ptr<WorkspaceArm> arm)
        : sealing_(std::move(sealing)), arm_(std::move(arm)) {}

    asio::awaitable<void> start() override {
        throw Failure::listenerFailed("not available on this platform");
        co_return;
    }
    asio::awaitable<void> stop() override { co_return; }
    std::optional<std::uint16_t> port() const override { return std::nullopt; }
    RemoteControlStatus status() const override;

private:
    std::shared_ptr<RemoteControlSealing> sealing_;
    std::shared_ptr<WorkspaceArm> arm_;
};

}  // namespace wendro
