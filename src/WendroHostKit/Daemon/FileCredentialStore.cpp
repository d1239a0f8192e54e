#include "WendroHostKit/Daemon/FileCredentialStore.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace wendro {

std::string FileCredentialStore::encode(const RelayCredentials& c) { return ProtocolJSON::encode(c); }

RelayCredentials FileCredentialStore::decode(std::string_view bytes) {
    RelayCredentials c = ProtocolJSON::decode<RelayCredentials>(bytes);
    // The store also needs somewhere to connect to.
    if (!c.relayURL.host) throw DecodingError(DecodingError::Kind::dataError, jsonPath("relayURL"), "Invalid URL string.");
    return c;
}

CredentialLoad FileCredentialStore::load() {
    // A pairing planted by someone else would have the host obey their phone.
    const auto file = AtomicFile::readOwn(fileURL_);
    if (!file.bytes) {
        if (file.error == ENOENT) return CredentialLoad{CredentialLoad::Unpaired{}};
        std::string why = std::strerror(file.error ? file.error : EIO);
        if (file.error == ELOOP) why = "它是一个符号链接";
        if (file.owner) why = "它属于另一个用户（uid " + std::to_string(*file.owner) + "）";
        return CredentialLoad{CredentialLoad::Failed{"读不了 " + fileURL_ + "：" + why}};
    }
    try {
        return CredentialLoad{decode(*file.bytes)};
    } catch (const DecodingError& error) {
        return CredentialLoad{CredentialLoad::Failed{fileURL_ + " 已损坏：" + error.what()}};
    }
}

void FileCredentialStore::save(const RelayCredentials& credentials) {
    std::filesystem::path target(fileURL_);
    HostPaths::ensureDirectory(target.parent_path().string());
    AtomicFile::write(target, encode(credentials));
}

bool FileCredentialStore::remove() {
    if (::unlink(fileURL_.c_str()) == 0 || errno == ENOENT) return true;
    return false;
}

}  // namespace wendro
