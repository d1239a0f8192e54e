#include "WendroAgentCore/Previews/PreviewOrigin.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <filesystem>

namespace wendro {

namespace {

// "~" expanded, "." and ".." resolved, repeated and trailing slashes removed.
std::string standardizedPath(std::string_view path) {
    std::string text(path);
    if (text == "~" || text.starts_with("~/")) text = PlatformPath::homeDirectory() + text.substr(1);
    std::string normal = std::filesystem::path(text).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

}  // namespace

std::string PreviewOrigin::shareKey() const {
    if (const auto* p = std::get_if<Port>(&value)) return "port:" + std::to_string(p->port);
    if (const auto* c = std::get_if<Command>(&value)) return "port:" + std::to_string(c->port);
    if (const auto* d = std::get_if<Directory>(&value)) return "dir:" + standardizedPath(d->path);
    return "inproc:" + std::get<InProcessOrigin>(value).key;
}

std::optional<std::int64_t> PreviewOrigin::servedPort() const {
    if (const auto* p = std::get_if<Port>(&value)) return p->port;
    if (const auto* c = std::get_if<Command>(&value)) return c->port;
    return std::nullopt;
}

std::optional<URL> localhostURL(std::string_view scheme, std::int64_t port, std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    auto url = URL::parse(std::string(scheme) + "://localhost:" + std::to_string(port) + std::string(path));
    if (!url || !url->host || UnicodeText::asciiLowercased(*url->host) != "localhost") return std::nullopt;
    if (!url->port || *url->port != port) return std::nullopt;
    return url;
}

}  // namespace wendro
