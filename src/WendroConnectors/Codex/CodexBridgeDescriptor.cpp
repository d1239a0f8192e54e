#include "WendroConnectors/Codex/CodexBridgeDescriptor.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

// Owned by this user and granting nothing to group or others.
bool privateToOwner(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::optional<std::int32_t> int32Member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    const auto value = it->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<CodexBridgeDescriptor> CodexBridgeDescriptor::load(const std::filesystem::path& folder) {
    const auto file = folder / "connection.json";
    if (!privateToOwner(folder) || !privateToOwner(file)) return std::nullopt;
    auto text = AtomicFile::read(file);
    if (!text) return std::nullopt;
    nlohmann::json object = nlohmann::json::parse(*text, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto port = object.find("port");
    auto token = object.find("token");
    auto instance = object.find("instance");
    const auto pid = int32Member(object, "pid");
    const auto parentPID = int32Member(object, "parentPID");
    if (port == object.end() || !port->is_number_integer() || token == object.end() || !token->is_string() ||
        instance == object.end() || !instance->is_string() || !pid || !parentPID)
        return std::nullopt;
    const auto portValue = port->get<std::int64_t>();
    if (portValue < 1 || portValue > 65535) return std::nullopt;
    CodexBridgeDescriptor d{static_cast<int>(portValue), token->get<std::string>(), *pid, *parentPID,
                            instance->get<std::string>()};
    if (d.token.size() < minimumTokenLength) return std::nullopt;
    return d;
}

}  // namespace wendro
