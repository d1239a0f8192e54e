#pragma once

// Where the relay credentials live, and the outcome of reading them.

#include "WendroAgentCore/Relay/RelayCredentials.hpp"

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

// Where the credentials are kept, behind three operations.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Never throws: every problem is inside the result.
    virtual CredentialLoad load() = 0;
    // Throws an error the caller shows or logs.
    virtual void save(const RelayCredentials& credentials) = 0;
    // Never throws. False when stored credentials are still there afterwards (a file that could
    // not be removed), so that an unpairing is not reported as done; a file already gone is no failure.
    virtual bool remove() = 0;
};

// The store when none is configured: holds nothing and refuses to save.
class UnconfiguredCredentialStore final : public CredentialStore {
public:
    CredentialLoad load() override { return CredentialLoad{CredentialLoad::Failed{"没有配置凭据存储"}}; }
    void save(const RelayCredentials&) override { throw UnconfiguredCredentialStoreError(); }
    bool remove() override { return true; }
};

}  // namespace wendro
