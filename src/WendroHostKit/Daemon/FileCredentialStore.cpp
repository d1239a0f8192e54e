#include "WendroHostKit/Daemon/FileCredentialStore.hpp"

#include "WendroConnectorKit/Platform/RandomID.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

namespace {

[[noreturn]] void fail(int error) { throw std::system_error(error ? error : EIO, std::generic_category()); }

}  // namespace

std::string FileCredentialStore::encode(const RelayCredentials& c) {
    nlohmann::ordered_json json;
    json["relayURL"] = c.relayURL.text;
    json["agentId"] = c.agentId;
    json["agentToken"] = c.agentToken;
    if (c.pairId) json["pairId"] = *c.pairId;
    if (c.pairKey) json["pairKey"] = *c.pairKey;
    if (c.offerKey) json["offerKey"] = *c.offerKey;
    std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        if (ch == '/') out += '\\';  // "/" appears only inside strings
        out += ch;
    }
    return out;
}

RelayCredentials FileCredentialStore::decode(std::string_view bytes) {
    nlohmann::json json = ProtocolJSON::parse(bytes);
    Decoder d(json);
    d.expectObject();
    RelayCredentials c;
    std::string url;
    d.required("relayURL", url);
    auto parsed = URL::parse(url);
    if (!parsed || !parsed->host) d.dataError("relayURL", "Invalid URL string.");
    c.relayURL = *parsed;
    d.required("agentId", c.agentId);
    d.required("agentToken", c.agentToken);
    d.optional("pairId", c.pairId);
    d.optional("pairKey", c.pairKey);
    d.optional("offerKey", c.offerKey);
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
    std::string bytes = encode(credentials);
    auto temporary = target.parent_path() / (".credentials-" + RandomID::uuid() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno);
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(error);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) abandon(errno);
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) abandon(errno);
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail(error);
    }
}

bool FileCredentialStore::remove() {
    if (::unlink(fileURL_.c_str()) == 0 || errno == ENOENT) return true;
    return false;
}

}  // namespace wendro
