#pragma once

// Where the relay credentials live, and the outcome of reading them.

#include "WendroAgentCore/RelayCredentials.hpp"

#include <stdexcept>
#include <string>
#include <variant>

namespace wendro {

struct CredentialLoad {
    struct Unpaired {
        friend bool operator==(const Unpaired&, const Unpaired&) = default;
    };
    struct Failed {
        std::string message;  // words for the user; the host embeds them in its own sentence
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct ProtocolUpgraded {
        friend bool operator==(const ProtocolUpgraded&, const ProtocolUpgraded&) = default;
    };
    std::variant<RelayCredentials, Failed, Unpaired, ProtocolUpgraded> value;

    friend bool operator==(const CredentialLoad&, const CredentialLoad&) = default;
};

class UnconfiguredCredentialStoreError : public std::runtime_error {
public:
    UnconfiguredCredentialStoreError() : std::runtime_error("没有配置凭据存储") {}
};

}  // namespace wendro
