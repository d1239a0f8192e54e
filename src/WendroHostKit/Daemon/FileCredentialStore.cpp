#include "WendroHostKit/Daemon/FileCredentialStore.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

std::string FileCredentialStore::encode(const RelayCredentials& c) { return ProtocolJSON::encode(c); }

RelayCredentials FileCredentialStore::decode(std::string_view bytes) {
    RelayCredentials c = ProtocolJSON::decode<RelayCredentials>(bytes);
    // The store also needs somewhere to connect to.
    if (!c.relayURL.host) throw DecodingError(DecodingError::Kind::dataError, jsonPath("relayURL"), "Invalid URL string.");
    return c;
}

CredentialLoad FileCredentialStore::load() {
    std::ifstream in(fileURL_, std::ios::binary);
    std::ostringstream bytes;
    bool readable = in.good() && !std::filesystem::is_directory(fileURL_) && (bytes << in.rdbuf(), !in.bad());
    if (!readable) {
        int error = errno;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(fileURL_, ec))) return CredentialLoad{CredentialLoad::Unpaired{}};
        if (std::filesystem::is_directory(fileURL_, ec)) error = EISDIR;
        return CredentialLoad{CredentialLoad::Failed{"读不了 " + fileURL_ + "：" + std::strerror(error ? error : EIO)}};
    }
    try {
        return CredentialLoad{decode(bytes.str())};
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
