#include "WendroConnectors/Acp/AcpDiscovery.hpp"

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <algorithm>
#include <map>
#include <system_error>

namespace wendro {

namespace {

constexpr std::size_t maxNameCharacters = 40;
constexpr std::size_t maxIdLength = 32;
// Far above any manifest; a bigger file is not one.
constexpr std::size_t maxManifestBytes = 1u << 20;

const char* const undecodable = "不是合法的清单 JSON（至少要有 id 和 name）";

struct Manifest {
    std::string id;
    std::string name;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// Absent and null are no value; anything but an array of strings is an error.
bool readStrings(const JSONValue* value, std::vector<std::string>& out) {
    if (!value || value->isNull()) return true;
    const auto* array = value->arrayValue();
    if (!array) return false;
    for (const auto& element : *array) {
        if (!element.stringValue()) return false;
        out.push_back(*element.stringValue());
    }
    return true;
}

bool readStringMap(const JSONValue* value, std::map<std::string, std::string>& out) {
    if (!value || value->isNull()) return true;
    const auto* object = value->objectValue();
    if (!object) return false;
    for (const auto& [key, element] : *object) {
        if (!element.stringValue()) return false;
        out[key] = *element.stringValue();
    }
    return true;
}

std::optional<Manifest> decodeManifest(const std::string& bytes) {
    auto document = JSONValue::tryParse(bytes);
    if (!document || !document->objectValue()) return std::nullopt;
    const JSONValue* id = (*document)["id"];
    const JSONValue* name = (*document)["name"];
    const JSONValue* command = (*document)["command"];
    if (!id || !id->stringValue() || !name || !name->stringValue()) return std::nullopt;
    Manifest manifest{*id->stringValue(), *name->stringValue(), std::nullopt, {}, {}};
    if (command && !command->isNull()) {
        if (!command->stringValue()) return std::nullopt;
        manifest.command = *command->stringValue();
    }
    if (!readStrings((*document)["args"], manifest.args) || !readStringMap((*document)["env"], manifest.env))
        return std::nullopt;
    return manifest;
}

AcpManifestProblem problem(const std::filesystem::path& file, std::string reason) {
    return AcpManifestProblem{file.string(), std::move(reason)};
}

// Names in the localized standard order, then ids.
bool agentOrder(const AcpAgentSpec& a, const AcpAgentSpec& b) {
    auto order = UnicodeText::compareLocalized(a.name, b.name);
    if (order != 0) return order < 0;
    return a.id < b.id;
}

}  // namespace

AcpRegistryEntry AcpRegistryEntry::make(std::string id, std::string name, std::vector<std::string> binaries,
                                        std::vector<std::string> args, std::optional<std::string> npmPackage,
                                        std::optional<std::string> website) {
    AcpRegistryEntry entry{std::move(id), std::move(name),       std::move(binaries), std::move(args),
                           true,          std::move(npmPackage), std::nullopt};
    if (website) {
        auto url = URL::parse(*website);
        if (url && url->scheme == "https") entry.website = std::move(*website);
    }
    return entry;
}

std::optional<std::string> AcpRegistryEntry::resolveExecutable(const Lookup& lookup) const {
    for (const auto& binary : binaries) {
        auto path = lookup(binary);
        if (!path) continue;
        if (!npmPackage) return path;
        auto resolved = PlatformPath::realPath(*path);
        if (resolved && resolved->find("/node_modules/" + *npmPackage + "/") != std::string::npos) return path;
    }
    return std::nullopt;
}

namespace AcpDiscovery {

const std::set<std::string>& reservedIds() {
    static const std::set<std::string> ids = [] {
        std::set<std::string> out{"claude-acp", "codex-acp", "pi-acp"};
        for (auto kind : allCases<ConnectorKind>()) out.insert(std::string(rawValue(kind)));
        return out;
    }();
    return ids;
}

const std::set<std::string>& builtinAgentIds() {
    static const std::set<std::string> ids{"opencode"};
    return ids;
}

std::filesystem::path defaultDirectory() { return std::filesystem::path(PlatformPath::homeDirectory()) / ".wendro" / "agents"; }

std::optional<std::string> locateExecutable(const std::string& name) {
    // The built-in opencode row's installer puts it in a folder of its own.
    if (name == "opencode") return AgentBinary::locate(name, {"~/.opencode/bin"});
    return AgentBinary::locate(name, {});
}

std::variant<AcpAgentSpec, AcpManifestProblem> validateManifest(const std::filesystem::path& file, const Lookup& lookup) {
    auto bytes = AtomicFile::read(file, maxManifestBytes);
    if (!bytes) return problem(file, "读不了这个文件");
    auto manifest = decodeManifest(*bytes);
    if (!manifest) return problem(file, undecodable);
    if (!isValidConnectorID(manifest->id))
        return problem(file, "id 只能用小写字母、数字和 -，最多 " + std::to_string(maxIdLength) + " 个字符");
    if (file.stem().string() != manifest->id) return problem(file, "文件名必须是 " + manifest->id + ".json");
    const std::string name(UnicodeText::trimmed(manifest->name));
    if (name.empty()) return problem(file, "name 不能为空");

    AcpAgentSpec spec{manifest->id,
                      std::string(UnicodeText::characterPrefix(name, maxNameCharacters)),
                      std::nullopt,
                      std::move(manifest->args),
                      std::move(manifest->env),
                      AcpAgentSpec::Origin::manifest,
                      true};
    const std::string command = manifest->command ? std::string(UnicodeText::trimmed(*manifest->command)) : std::string();
    if (!command.empty()) {
        const std::string expanded = PlatformPath::expandingTilde(command);
        if (expanded.find('/') != std::string::npos) {
            if (!PlatformPath::isExecutableFile(expanded))
                return problem(file, "command 指向的文件不存在或不可执行：" + expanded);
            spec.executable = expanded;
        } else {
            auto found = lookup(expanded);
            if (!found) return problem(file, "找不到 command：" + expanded);
            spec.executable = std::move(*found);
        }
    }
    return spec;
}

AcpDiscoveryResult discover(const std::filesystem::path& folder, const std::vector<AcpRegistryEntry>& entries,
                            const Lookup& lookup) {
    std::map<std::string, AcpAgentSpec> agents;
    AcpDiscoveryResult result;

    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        if (it->path().extension() == ".json") files.push_back(it->path());
    if (error) files.clear();  // an unreadable folder counts as empty
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });

    for (const auto& file : files) {
        auto outcome = validateManifest(file, lookup);
        if (auto* rejected = std::get_if<AcpManifestProblem>(&outcome)) {
            result.problems.push_back(std::move(*rejected));
            continue;
        }
        auto& spec = std::get<AcpAgentSpec>(outcome);
        if (reservedIds().count(spec.id) || builtinAgentIds().count(spec.id)) {
            result.problems.push_back(problem(file, "id「" + spec.id + "」已被 Wendro 内置的 agent 占用，换一个"));
            continue;
        }
        const std::string id = spec.id;
        agents.insert_or_assign(id, std::move(spec));
    }

    for (const auto& entry : entries) {
        if (agents.count(entry.id) || reservedIds().count(entry.id)) continue;
        auto executable = entry.resolveExecutable(lookup);
        if (!executable) continue;
        const auto origin = builtinAgentIds().count(entry.id) ? AcpAgentSpec::Origin::builtin : AcpAgentSpec::Origin::registry;
        agents.emplace(entry.id,
                       AcpAgentSpec{entry.id, entry.name, std::move(executable), entry.args, {}, origin, entry.defaultEnabled});
    }

    for (auto& [id, spec] : agents) result.agents.push_back(std::move(spec));
    std::sort(result.agents.begin(), result.agents.end(), agentOrder);
    return result;
}

}  // namespace AcpDiscovery

}  // namespace wendro
