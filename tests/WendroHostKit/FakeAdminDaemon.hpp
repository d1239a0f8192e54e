#pragma once
// An admin socket with scripted answers in the first runtime folder of a temporary home, for the
// host commands without a real daemon.

#include "WendroHostKit/Admin/AdminSocket.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace wendro::hostkittest {

struct FakeAdminDaemon {
    using Script = std::function<AdminResponse(const AdminRequest&)>;

    struct Shared {
        std::mutex lock;
        Script script;
        std::vector<AdminRequest> received;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::unique_ptr<AdminServer> server;

    FakeAdminDaemon(const HostPaths& paths, Script script) {
        shared->script = std::move(script);
        auto state = shared;
        server = std::make_unique<AdminServer>(
            paths.adminSocketPath(),
            [state](AdminRequest request, std::function<void(AdminResponse)> reply) {
                Script current;
                {
                    std::lock_guard guard(state->lock);
                    state->received.push_back(request);
                    current = state->script;
                }
                reply(current(request));
            },
            [](const AdminRequest&) { return 30.0; });
        server->start();
    }
    ~FakeAdminDaemon() { server->stop(); }

    void setScript(Script script) {
        std::lock_guard guard(shared->lock);
        shared->script = std::move(script);
    }
    std::vector<AdminRequest> received() {
        std::lock_guard guard(shared->lock);
        return shared->received;
    }
};

inline AdminResponse withStatus(HostStatus status) {
    AdminResponse response = AdminResponse::success();
    response.status = std::move(status);
    return response;
}

}  // namespace wendro::hostkittest
