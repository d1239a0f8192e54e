#include "WendroConnectorKit/TaskStore/HostFileArchive.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"

namespace wendro {

void HostFileArchive::load(const std::filesystem::path& file, const FileLayout& layout,
                           const std::function<void(const nlohmann::json&, const std::string&)>& element) {
    auto text = AtomicFile::read(file);
    if (!text) return;
    auto logBad = [&](const std::string& why) {
        logger(layout.area).error(logPublic(layout.fileName), " 解析失败，忽略：", logPublic(why));
    };
    nlohmann::json doc;
    try {
        doc = ProtocolJSON::parse(*text);
    } catch (const std::exception& e) {
        logBad(e.what());
        return;
    }
    std::string key(layout.listKey);
    if (!doc.is_object()) return logBad("the file is not a JSON object");
    if (!doc.contains("version")) return logBad("missing key \"version\"");
    if (!doc["version"].is_number_integer()) return logBad("\"version\" is not an integer");
    if (!doc.contains(key)) return logBad("missing key \"" + key + "\"");
    if (!doc[key].is_array()) return logBad("\"" + key + "\" is not an array");
    std::size_t i = 0;
    for (auto& e : doc[key]) {
        std::string path = key + "[" + std::to_string(i++) + "]";
        try {
            element(e, path);
        } catch (const std::exception& err) {
            logBad(err.what());
        }
    }
}

std::string HostFileArchive::requiredString(const nlohmann::json& object, std::string_view key, const std::string& path) {
    if (!object.is_object()) throw std::runtime_error(path + " is not an object");
    auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(path + ": missing key \"" + std::string(key) + "\"");
    if (!it->is_string()) throw std::runtime_error(path + "." + std::string(key) + " is not a string");
    return it->get<std::string>();
}

std::string HostFileArchive::encode(const nlohmann::json& doc) { return ProtocolJSON::encode(doc); }

void HostFileArchive::logWriteFailure(const FileLayout& layout, std::string_view error) {
    logger(layout.area).error("写 ", logPublic(layout.fileName), " 失败：", logPublic(error));
}

bool HostFileArchive::saveBytes(const std::filesystem::path& file, const FileLayout& layout, std::string_view bytes) {
    try {
        AtomicFile::write(file, bytes);
        return true;
    } catch (const std::exception& e) {
        logWriteFailure(layout, e.what());
        return false;
    }
}

bool HostFileArchive::save(const std::filesystem::path& file, const FileLayout& layout, nlohmann::json list) {
    nlohmann::json doc = nlohmann::json::object();
    doc[std::string(layout.listKey)] = std::move(list);
    doc["version"] = 1;
    return saveBytes(file, layout, encode(doc));
}

}  // namespace wendro
