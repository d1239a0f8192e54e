#pragma once

// Where the host is in its life (started, ready once the credentials are read, shutting down)
// and the last error the user is shown, which after a failed start is the answer to every
// daemon-facing operation. The host moves it along; its services read it. Main context only.

#include "WendroAgentCore/Host/ChangeSignal.hpp"

#include <optional>
#include <string>

namespace wendro {

class HostLifecycle {
public:
    bool started() const { return started_; }
    bool isReady() const { return isReady_; }
    bool isShuttingDown() const { return isShuttingDown_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    void setStarted(bool started) { changes_.assign(started_, started); }
    void setReady(bool ready) { changes_.assign(isReady_, ready); }
    void beginShutdown() { changes_.assign(isShuttingDown_, true); }
    void setLastError(std::optional<std::string> error) { changes_.assign(lastError_, std::move(error)); }

    // The text a daemon-facing operation answers while the host is not ready: the start error
    // after a failed credential load; none when the host is ready or still starting.
    std::optional<std::string> notReadyAnswer() const {
        if (isReady_) return std::nullopt;
        if (isShuttingDown_) return std::string("后台正在退出");
        return lastError_;
    }

    ChangeSignal& changes() { return changes_; }

private:
    bool started_ = false;
    bool isReady_ = false;
    bool isShuttingDown_ = false;
    std::optional<std::string> lastError_;
    ChangeSignal changes_;
};

}  // namespace wendro
