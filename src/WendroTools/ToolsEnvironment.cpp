#include "WendroTools/ToolsEnvironment.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentEnvironment/ContextPipe.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroTools/ToolsError.hpp"

#include <vector>

namespace wendro {

namespace {

std::optional<std::string> variable(const ToolsVariables& environment, std::string_view key) {
    auto found = environment.find(std::string(key));
    if (found == environment.end()) return std::nullopt;
    std::string value(UnicodeText::trimmed(found->second));
    if (value.empty()) return std::nullopt;
    return value;
}

// Addresses only: a name could be made to resolve elsewhere.
bool isLoopback(const std::string& host) { return host != "localhost" && LocalHookServer::isLoopbackAddress(host); }

}  // namespace

const std::set<std::string, std::less<>>& ToolsEnvironment::contextKeys() {
    static const std::set<std::string, std::less<>> keys = {std::string(toolsURLKey), std::string(taskTokenKey),
                                                            std::string(cliKey)};
    return keys;
}

ToolsEnvironment ToolsEnvironment::fromEnvironment(const ToolsVariables& environment) {
    auto url = variable(environment, toolsURLKey);
    if (!url) throw ToolsError::missingEnvironment();
    auto token = variable(environment, taskTokenKey);
    if (!token) throw ToolsError::missingEnvironment();
    auto parsed = URL::parse(*url);
    if (!parsed) throw ToolsError::invalidToolsURL(*url);
    const std::string scheme = UnicodeText::asciiLowercased(parsed->scheme);
    if (scheme != "http" && scheme != "https") throw ToolsError::invalidToolsURL(*url);
    if (!parsed->host || parsed->host->empty()) throw ToolsError::invalidToolsURL(*url);
    // The bearer token is only ever sent to the daemon on this computer.
    if (!isLoopback(*parsed->host)) throw ToolsError::invalidToolsURL(*url);
    return ToolsEnvironment{std::move(*parsed), std::move(*token), variable(environment, cliKey)};
}

boost::asio::awaitable<ToolsVariables> ToolsEnvironment::readContextPipe(std::string path) {
    auto record = co_await ContextPipe::read(std::move(path));
    if (!record) throw ToolsError::missingEnvironment();
    ToolsVariables kept;
    for (auto& [key, value] : *record)
        if (contextKeys().contains(key)) kept[key] = std::move(value);
    co_return kept;
}

std::string LocalContext::resolve(std::string_view userPath) const {
    std::string absolute;
    if (userPath == "~") absolute = homeDirectory;
    else if (userPath.starts_with("~/")) absolute = homeDirectory + "/" + std::string(userPath.substr(2));
    else absolute = std::string(userPath);
    if (!absolute.starts_with("/")) absolute = currentDirectory + "/" + absolute;
    return normalize(absolute);
}

std::string LocalContext::normalize(std::string_view absolutePath) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= absolutePath.size()) {
        std::size_t end = absolutePath.find('/', start);
        if (end == std::string_view::npos) end = absolutePath.size();
        std::string_view piece = absolutePath.substr(start, end - start);
        if (piece == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!piece.empty() && piece != ".") {
            kept.push_back(piece);
        }
        start = end + 1;
    }
    std::string out;
    for (auto piece : kept) {
        out += '/';
        out += piece;
    }
    return out.empty() ? "/" : out;
}

}  // namespace wendro
