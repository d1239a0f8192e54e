#pragma once

#include "WendroProtocol/URL.hpp"

#include <optional>
#include <string_view>
#include <variant>

namespace wendro {

// The built-in relay deployments.
struct RelayEndpoint {
    static constexpr std::string_view production = "https://relay.wendro.app";
    static constexpr std::string_view test = "https://relay-test.wendro.app";
};

// Which relay the host talks to.
// "localhost", 127.0.0.0/8 or ::1 (any case, a trailing dot allowed after localhost).
bool isLoopbackHost(std::string_view host);

class RelayEnvironment {
public:
    enum class Kind { production, test, custom };

    static RelayEnvironment production() { return RelayEnvironment(Kind::production, std::nullopt); }
    static RelayEnvironment test() { return RelayEnvironment(Kind::test, std::nullopt); }
    static RelayEnvironment custom(URL url) { return RelayEnvironment(Kind::custom, std::move(url)); }

    // Recognises a built-in endpoint by host and default port; anything else is custom.
    explicit RelayEnvironment(const URL& url);

    // A relay URL typed by the user: http(s) with a host. Plain http only reaches loopback
    // hosts, so the relay's bearer token never crosses a network in clear.
    static std::optional<RelayEnvironment> parseRelayURL(std::string_view text);
    // Whether the text names a user or a password before the host: refused, since the address is
    // shown and logged and kept in settings; the relay authenticates this host by its token.
    static bool carriesCredentials(std::string_view text);
    static constexpr std::string_view credentialsRefusal = "Relay 地址里不能带用户名或密码（@ 前面的部分）：去掉它们再试";
    // Why a relay URL the user typed is not taken; none when it is. A fragment means nothing to a
    // relay and would only be shown and kept beside the address.
    static std::optional<std::string_view> refusal(std::string_view text);

    Kind kind() const { return kind_; }
    URL baseURL() const;

    friend bool operator==(const RelayEnvironment&, const RelayEnvironment&) = default;

private:
    RelayEnvironment(Kind kind, std::optional<URL> url) : kind_(kind), url_(std::move(url)) {}
    Kind kind_;
    std::optional<URL> url_;  // custom only
};

}  // namespace wendro
