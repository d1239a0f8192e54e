#pragma once

#include "WendroAgentCore/Relay/CredentialStore.hpp"

#include <string>
#include <string_view>

namespace wendro {

// The relay credentials in one private file (credentials.json in the config folder), replaced
// atomically and never readable by anyone but the user.
class FileCredentialStore final : public CredentialStore {
public:
    explicit FileCredentialStore(std::string fileURL) : fileURL_(std::move(fileURL)) {}

    CredentialLoad load() override;
    // Throws std::system_error; the previous file stays untouched and no temporary file remains.
    void save(const RelayCredentials& credentials) override;
    bool remove() override;

    const std::string& fileURL() const { return fileURL_; }

    // The file's text: the record's own coding in the protocol style (sorted members, "/" as it is).
    static std::string encode(const RelayCredentials& credentials);
    // Any member order, either form of "/"; throws DecodingError.
    static RelayCredentials decode(std::string_view bytes);

private:
    std::string fileURL_;
};

}  // namespace wendro
