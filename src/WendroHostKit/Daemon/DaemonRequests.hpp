#pragma once
// One answer per kind of admin request, on the main context with the host built. Each is handed
// the host's services it works with and nothing more: none of them reaches the host as a whole.

#include "WendroHostKit/Admin/AdminRequest.hpp"
#include "WendroHostKit/Admin/AdminResponse.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace wendro {

class AgentSettings;
class BlockingPool;
class HostConnectorControl;
class HostLifecycle;
class HostPairing;
class HostPhones;
class HostRelayLink;
class HostStatusView;

// What the status record sums up, read only.
struct StatusSources {
    const HostLifecycle& lifecycle;
    const HostRelayLink& relayLink;
    const HostPhones& phones;
    const HostStatusView& status;
};

// The success most answers are: the status record as it is once the request's work is done.
struct StatusReply {
    StatusSources sources;
    const AgentSettings& settings;
    const HostPaths::Environment& environment;

    AdminResponse ok() const;
    // The relay is fixed for this run by the environment.
    bool relayLocked() const;
};

namespace DaemonRequests {

boost::asio::awaitable<AdminResponse> status(const HostLifecycle& lifecycle, HostStatusView& status, HostPhones& phones,
                                             StatusReply reply);
boost::asio::awaitable<AdminResponse> pair(HostPairing& pairing, HostPhones& phones, const HostRelayLink& relayLink,
                                           const HostLifecycle& lifecycle, StatusReply reply);
boost::asio::awaitable<AdminResponse> phones(HostPhones& phones, StatusReply reply);
boost::asio::awaitable<AdminResponse> removePhone(std::string id, HostPhones& phones, const HostRelayLink& relayLink,
                                                  StatusReply reply);
AdminResponse unpair(HostPairing& pairing, const HostRelayLink& relayLink, StatusReply reply);
boost::asio::awaitable<AdminResponse> setConnector(std::string kind, bool enabled, HostConnectorControl& control,
                                                   HostStatusView& status, StatusReply reply);
AdminResponse settings(StatusReply reply, const std::string& home);
boost::asio::awaitable<AdminResponse> updateSettings(SettingsUpdate update, HostConnectorControl& control,
                                                     const HostLifecycle& lifecycle, HostStatusView& status,
                                                     AgentSettings& settings, std::string home, StatusReply reply);
boost::asio::awaitable<AdminResponse> phoneTasks(const HostLifecycle& lifecycle, HostStatusView& status, StatusReply reply);
// `pool`: where the agent's session files are looked up; none: on the caller.
boost::asio::awaitable<AdminResponse> resumeCommand(std::string taskId, const HostLifecycle& lifecycle, HostStatusView& status,
                                                    BlockingPool* pool);
boost::asio::awaitable<AdminResponse> redetectAgents(const HostLifecycle& lifecycle, HostConnectorControl& control,
                                                     StatusReply reply);
boost::asio::awaitable<AdminResponse> setRelay(std::string url, bool unpair, HostPairing& pairing,
                                               const HostRelayLink& relayLink, const HostLifecycle& lifecycle,
                                               StatusReply reply);
boost::asio::awaitable<AdminResponse> endTerminals(HostStatusView& status, StatusReply reply);

}  // namespace DaemonRequests

}  // namespace wendro
